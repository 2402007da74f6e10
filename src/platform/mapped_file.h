#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::platform {

// A file mapped shared for reading and writing, so that another process
// mapping or reading the same file sees every store.
//
// Another process of the user may shorten the file at any time, and a load
// or store past its new end raises SIGBUS. Accesses made inside
// fault_guarded() cannot end the process that way: the fault puts private
// zero pages in the mapping's place, the access goes on into them, and the
// file counts as lost from then on (its owner makes it anew). A SIGBUS that
// no guarded access caused gets what the process had for it before.
class MappedFile {
public:
    // Opens the file or creates it (mode 0600), grows it to at least `size`
    // bytes with the space reserved (never shrinks it) and maps its first
    // `size` bytes. Only a regular file is accepted: links are not followed,
    // and the open does not block (a FIFO is refused, not waited on). A
    // failed open leaves nothing it made: a file it created is removed, one
    // it grew is cut back, so a file that does not fit takes no space.
    static Result<MappedFile> open_shared(const std::filesystem::path& path, std::uint64_t size);

    // Runs `body`, whose loads and stores in the mapping a shortened file
    // cannot fault; false when the mapping was lost (now or before).
    template <class Body>
    bool fault_guarded(Body&& body) {
        GuardScope scope(data_, size_, lost_);
        std::forward<Body>(body)();
        return !lost_;
    }
    bool lost() const { return lost_ != 0; }
    // The file at `path` is no longer the one mapped (removed or replaced),
    // or it is shorter than the mapping.
    bool detached() const;

    // What fault_guarded() holds while its body runs (the SIGBUS handler reads it).
    struct GuardScope {
        GuardScope(std::byte* start, std::uint64_t length, volatile int& lost);
        ~GuardScope();
        GuardScope(const GuardScope&) = delete;
        GuardScope& operator=(const GuardScope&) = delete;
        std::byte* start;
        std::uint64_t length;
        volatile int* lost;
        GuardScope* outer;
    };

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::byte* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    // Whether the file was there before this open, and its size then.
    bool existed() const { return existed_; }
    std::uint64_t size_before() const { return size_before_; }
    const std::filesystem::path& path() const { return path_; }

    // Unmaps and closes now (the destructor does it otherwise).
    void close();
    bool is_open() const { return data_ != nullptr; }

private:
    MappedFile() = default;

    std::filesystem::path path_;
    FileDescriptor fd_;
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
    bool existed_ = false;
    std::uint64_t size_before_ = 0;
    volatile int lost_ = 0;
};

// Makes `path` a folder only this user can reach: created with mode 0700
// when missing; an existing one must be a real folder (not a link) owned by
// this user, and loses any group or other access bits.
Result<void> ensure_private_folder(const std::filesystem::path& path);

}  // namespace odb::platform
