#include "shell/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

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

constexpr std::uint64_t kReadPiece = 1u << 20;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::unexpected<Error> package_changed() { return fail("the package changed while it was checked"); }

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
      size_(other.size_),
      read_back_(other.read_back_) {}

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

Result<PackageFile::Seen> PackageFile::seen() const {
    struct stat info{};
    if (::fstat(fd_.get(), &info) != 0)
        return fail(fmt::format("could not read the package back: {}", os_error_text(errno)));
    return Seen{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                static_cast<std::uint64_t>(info.st_size), info.st_mtim, info.st_ctim};
}

Result<void> PackageFile::read_back(const std::function<void(std::span<const unsigned char>)>& piece) {
    read_back_.reset();
    auto before = TRY(seen());
    if (before.size != size_)
        return package_changed();
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(size_, kReadPiece)));
    for (std::uint64_t offset = 0; offset < size_;) {
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
        ssize_t n = ::pread(fd_.get(), buffer.data(), wanted, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(fmt::format("could not read the package back: {}", os_error_text(errno)));
        if (n == 0)
            return package_changed();  // shortened meanwhile
        piece(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    auto after = TRY(seen());
    if (after.size != before.size || !same_time(after.modified, before.modified) ||
        !same_time(after.changed, before.changed))
        return package_changed();
    read_back_ = after;
    return {};
}

Result<void> PackageFile::install() {
    if (!read_back_)
        return fail("the package was not read back before its install");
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
    // What is renamed is the file that was read back, as it was then.
    auto now = TRY(seen());
    struct stat named{};
    if (now.size != read_back_->size || !same_time(now.modified, read_back_->modified) ||
        ::lstat(temporary_.c_str(), &named) != 0 || static_cast<std::uint64_t>(named.st_dev) != read_back_->device ||
        static_cast<std::uint64_t>(named.st_ino) != read_back_->inode)
        return package_changed();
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
