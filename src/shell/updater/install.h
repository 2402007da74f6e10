#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::updater {

// A downloaded package on its way to replace the executable: a temporary
// file beside it that receives the package as it arrives, is verified where
// it lies and is then renamed over the executable, so the package is never
// held in memory and every failure leaves the old executable as it was.
// Another process of the user can change the file meanwhile: it is read
// back through its descriptor (a shortened file cannot fault a read), and
// a file no longer as written, or changed since it was read back, is refused.
// The running process keeps its old image until it execs the new one.
// Dropped without install(), the temporary file is removed.
class PackageFile {
public:
    static Result<PackageFile> create(const std::filesystem::path& executable);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    ~PackageFile();

    Result<void> append(std::string_view piece);

    // Hands the bytes written so far to `piece`, in order, as the file holds them.
    Result<void> read_back(const std::function<void(std::span<const unsigned char>)>& piece);

    // Gives the file the executable's mode, makes it durable and renames it
    // over the executable; only the file read_back() read, unchanged since.
    Result<void> install();

private:
    PackageFile(std::filesystem::path executable, std::filesystem::path temporary, FileDescriptor fd)
        : executable_(std::move(executable)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

    std::filesystem::path executable_;
    std::filesystem::path temporary_;  // empty once installed or moved from
    FileDescriptor fd_;
    std::uint64_t size_ = 0;

    struct Seen {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        timespec modified{};
        timespec changed{};
    };
    Result<Seen> seen() const;
    std::optional<Seen> read_back_;
};

}  // namespace odb::updater
