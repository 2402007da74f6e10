#include "shell/updater/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/os_error.h"

namespace odb::updater {
namespace {

// An executable reached through a symbolic link is replaced where it lies.
std::filesystem::path install_target(const std::filesystem::path& executable) {
    struct stat link_info{};
    if (::lstat(executable.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode))
        return executable;
    char* resolved = ::realpath(executable.c_str(), nullptr);
    if (!resolved)
        return executable;
    std::filesystem::path target(resolved);
    std::free(resolved);
    return target;
}

std::string temporary_name(const std::filesystem::path& target) {
    std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".{}.{:016x}.update", target.filename().string(), generator());
}

struct Mapping {
    void* address = MAP_FAILED;
    std::size_t length = 0;
    ~Mapping() {
        if (address != MAP_FAILED)
            ::munmap(address, length);
    }
};

}  // namespace

Result<PackageFile> PackageFile::create(const std::filesystem::path& executable) {
    if (executable.empty())
        return fail("the program's executable is unknown");
    auto target = install_target(executable);
    auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    auto temporary = folder / temporary_name(target);
    FileDescriptor fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return fail(fmt::format("could not write the package beside {}: {}", target.string(), os_error_text(errno)));
    return PackageFile(std::move(target), std::move(temporary), std::move(fd));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : executable_(std::move(other.executable_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      size_(other.size_) {}

PackageFile::~PackageFile() {
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

Result<void> PackageFile::append(std::string_view piece) {
    while (!piece.empty()) {
        ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(fmt::format("could not write the package beside {}: {}", executable_.string(),
                                    os_error_text(errno)));
        piece.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> PackageFile::check_contents(
    const std::function<Result<void>(std::span<const unsigned char>)>& check) const {
    if (size_ == 0)
        return check({});
    Mapping mapping;
    mapping.length = static_cast<std::size_t>(size_);
    mapping.address = ::mmap(nullptr, mapping.length, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (mapping.address == MAP_FAILED)
        return fail(fmt::format("could not read the package back: {}", os_error_text(errno)));
    return check(std::span(static_cast<const unsigned char*>(mapping.address), mapping.length));
}

Result<void> PackageFile::install() {
    auto refused = [&](int error) {
        return fail(fmt::format("could not replace {}: {}", executable_.string(), os_error_text(error)));
    };
    // What replace-by-rename would do to a folder or a file the user made
    // read-only is refused first, with the same texts as any other save.
    struct stat existing{};
    bool exists = ::stat(executable_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return refused(EISDIR);
    if (exists && ::faccessat(AT_FDCWD, executable_.c_str(), W_OK, AT_EACCESS) != 0)
        return refused(errno);
    if (exists && (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return refused(EACCES);
    if (::fchmod(fd_.get(), exists ? existing.st_mode & 07777 : 0755) != 0)
        return refused(errno);
    if (::fsync(fd_.get()) != 0)
        return refused(errno);
    if (fd_.close() != 0)
        return refused(errno);
    if (::rename(temporary_.c_str(), executable_.c_str()) != 0)
        return refused(errno);
    temporary_.clear();
    // Make the rename itself durable.
    FileDescriptor folder(::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return {};
}

}  // namespace odb::updater
