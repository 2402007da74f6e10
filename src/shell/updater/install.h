#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/file_descriptor.h"
#include "shell/updater/minisign.h"

namespace odb::updater {

// A downloaded package on its way to replace the executable: a temporary
// file beside it that receives the package as it arrives, hashed as it is
// written (the hash the signature is checked over), so the package is never
// held in memory and every failure leaves the old executable as it was.
// Another process of the user can change the file meanwhile: install()
// makes sure the bytes it renames are the ones that were hashed. The
// running process keeps its old image until it execs the new one.
// Dropped without install(), the temporary file is removed.
// Removes what installs that were killed left beside the executable (the
// packages on their way in, the old programs kept to be put back): those no
// install holds and that were last written 5 s ago or more.
void remove_abandoned_packages(const std::filesystem::path& executable);

class PackageFile {
public:
    static Result<PackageFile> create(const std::filesystem::path& executable);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    ~PackageFile();

    Result<void> append(std::string_view piece);

    // The BLAKE2b-512 hash of everything append() wrote.
    PackageHash written_hash() const;

    // Gives the file the executable's mode, makes it durable and renames it
    // over the executable, only when it holds exactly the bytes whose hash is
    // `verified` (the hash the signature held over). The file is read back
    // after a read lease is taken on it: once the lease is granted nobody
    // holds it open for writing and any open for writing or truncation
    // waits until the rename is done, so a change made at any time before
    // the rename, whatever its size and file times, is refused (on a file
    // system without leases, the read-back is the last look before the
    // rename). A file put at the temporary name after that look is caught
    // after the rename: the executable must be the file that was read
    // back, or the old program (kept under a second name until then) is
    // put back and the install refused.
    Result<void> install(const PackageHash& verified);

private:
    PackageFile(std::filesystem::path executable, std::filesystem::path temporary, FileDescriptor fd)
        : executable_(std::move(executable)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

    std::filesystem::path executable_;
    std::filesystem::path temporary_;  // empty once installed or moved from
    FileDescriptor fd_;
    std::uint64_t size_ = 0;
    PackageHasher written_;
};

}  // namespace odb::updater
