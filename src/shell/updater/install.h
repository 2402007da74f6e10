#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::updater {

// A downloaded package on its way to replace the executable: a temporary
// file beside it that receives the package as it arrives, is verified where
// it lies and is then renamed over the executable, so the package is never
// held in memory and every failure leaves the old executable as it was.
// The running process keeps its old image until it execs the new one.
// Dropped without install(), the temporary file is removed.
class PackageFile {
public:
    static Result<PackageFile> create(const std::filesystem::path& executable);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    ~PackageFile();

    Result<void> append(std::string_view piece);

    // Calls `check` with the bytes written so far (mapped, not read into memory).
    Result<void> check_contents(const std::function<Result<void>(std::span<const unsigned char>)>& check) const;

    // Gives the file the executable's mode, makes it durable and renames it
    // over the executable.
    Result<void> install();

private:
    PackageFile(std::filesystem::path executable, std::filesystem::path temporary, FileDescriptor fd)
        : executable_(std::move(executable)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

    std::filesystem::path executable_;
    std::filesystem::path temporary_;  // empty once installed or moved from
    FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

}  // namespace odb::updater
