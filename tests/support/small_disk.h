#pragma once

// A folder on a small file system of its own, for what a full disk does: a
// tmpfs, or ext4 in an image the fixture makes with mkfs.ext4 and mounts
// through a loop device. Unmounted (and its image removed) at the end.
// Mounting needs root and a kernel that lets this process mount; where it
// cannot, mounted() is false and error() says why.

#include <cstdint>
#include <filesystem>
#include <string>

namespace odb::testing {

class SmallDisk {
public:
    enum class Kind { tmpfs, ext4 };
    SmallDisk(std::filesystem::path folder, Kind kind, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& folder() const { return folder_; }
    static const char* name(Kind kind) { return kind == Kind::tmpfs ? "tmpfs" : "ext4"; }

    // Bytes its files may still take.
    std::uint64_t free_bytes() const;
    // A file "filler" takes what is free but at most `keep` bytes.
    void fill(std::uint64_t keep = 0) const;
    std::filesystem::path filler() const { return folder_ / "filler"; }

private:
    std::filesystem::path folder_;
    std::filesystem::path image_;
    bool mounted_ = false;
    std::string error_;
};

// A folder mounted read-only over itself (a bind mount): root passes every
// permission bit, but not this. Unmounted at the end.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(std::filesystem::path folder);
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    bool mounted() const { return bound_ && error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    bool bound_ = false;
    std::string error_;
};

}  // namespace odb::testing
