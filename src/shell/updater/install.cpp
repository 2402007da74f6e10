#include "shell/updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <span>
#include <string>
#include <string_view>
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

// ".{program}.{16 hex digits}.update": a package on its way in, or the old
// program kept to be put back.
bool is_update_temporary(std::string_view entry, std::string_view program) {
    constexpr std::string_view tail = ".update";
    constexpr std::size_t kDigits = 16;
    if (entry.size() != 1 + program.size() + 1 + kDigits + tail.size() || entry.front() != '.' ||
        entry.substr(1, program.size()) != program || entry[1 + program.size()] != '.' || !entry.ends_with(tail))
        return false;
    auto digits = entry.substr(2 + program.size(), kDigits);
    return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A package is held from the moment after its creation: only that moment needs the age.
constexpr std::time_t kAbandonedAfterSeconds = 5;

std::unexpected<Error> package_changed() { return fail("the package changed while it was checked"); }

// A read lease on `file`: granted only while no one holds the file open for
// writing, and from then on every open for writing or truncation of it waits
// until the lease is given up (or broken). False where the file system has no
// leases; an error when someone holds the file open for writing.
Result<bool> take_read_lease(int file) {
    // A break is seen by asking, not by a signal: one ignored by default.
    if (::fcntl(file, F_SETSIG, SIGURG) != 0)
        return false;
    if (::fcntl(file, F_SETLEASE, F_RDLCK) == 0)
        return true;
    if (errno == EAGAIN || errno == EBUSY)
        return package_changed();
    return false;
}

// Reads the whole file through its descriptor (a shortened file cannot
// fault a read) and hashes it.
Result<PackageHash> hash_of(int file, std::uint64_t size) {
    PackageHasher hasher;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(size, kReadPiece)) + 1);
    std::uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(fmt::format("could not read the package back: {}", os_error_text(errno)));
        if (n == 0)
            break;
        offset += static_cast<std::uint64_t>(n);
        if (offset > size)
            return package_changed();  // grown meanwhile
        hasher.add(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (offset != size)
        return package_changed();  // shortened meanwhile
    return hasher.finish();
}

}  // namespace

void remove_abandoned_packages(const std::filesystem::path& executable) {
    if (executable.empty())
        return;
    auto target = install_target(executable);
    auto folder_path = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    FileDescriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return;
    std::vector<std::string> candidates;
    {
        FileDescriptor listed(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* directory = listed ? ::fdopendir(listed.get()) : nullptr;
        if (!directory)
            return;
        (void)listed.release();  // the directory stream owns it now
        const std::string program = target.filename().string();
        while (dirent* entry = ::readdir(directory))
            if (is_update_temporary(entry->d_name, program))
                candidates.emplace_back(entry->d_name);
        ::closedir(directory);
    }
    for (const auto& name : candidates) {
        FileDescriptor fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat info{};
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (std::time(nullptr) - info.st_mtime < kAbandonedAfterSeconds)
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // an install is working on it
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
}

Result<PackageFile> PackageFile::create(const std::filesystem::path& executable) {
    if (executable.empty())
        return fail("the program's executable is unknown");
    auto target = install_target(executable);
    auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    auto temporary = folder / temporary_name(target);
    FileDescriptor fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return fail(fmt::format("could not write the package beside {}: {}", target.string(), os_error_text(errno)));
    // Held while the install works on it: the start's sweep passes it over.
    (void)::flock(fd.get(), LOCK_SH);
    return PackageFile(std::move(target), std::move(temporary), std::move(fd));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : executable_(std::move(other.executable_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      written_(other.written_) {}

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
        // What was written, not what the file holds now: that is checked
        // against this hash before the install.
        written_.add(std::span(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<std::size_t>(n)));
        piece.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

PackageHash PackageFile::written_hash() const {
    PackageHasher copy = written_;
    return copy.finish();
}

Result<void> PackageFile::install(const PackageHash& verified) {
    if (written_hash() != verified)
        return fail("the package is not the one whose signature was checked");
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
    // Only a read-only descriptor of our own stays open, so that the lease
    // can be granted; it is the same file, whatever has its name now.
    std::string same = "/proc/self/fd/" + std::to_string(fd_.get());
    FileDescriptor file(::open(same.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return fail(fmt::format("could not read the package back: {}", os_error_text(errno)));
    (void)::flock(file.get(), LOCK_SH);
    if (fd_.close() != 0)
        return refused(errno);
    const bool leased = TRY(take_read_lease(file.get()));
    // Everything written before the lease is seen here; nothing can be
    // written after it until the file is closed.
    if (TRY(hash_of(file.get(), size_)) != verified)
        return package_changed();
    struct stat held{}, named{};
    if (::fstat(file.get(), &held) != 0 || ::lstat(temporary_.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return package_changed();
    // A writer that came since waits for the lease: it is broken, not held.
    if (leased && ::fcntl(file.get(), F_GETLEASE) != F_RDLCK)
        return package_changed();
    // Another process of the user can still put other bytes at the
    // temporary name between that look and the rename, so the rename is
    // checked after the fact against the held file, with the old program
    // kept under a second name to be put back. Where no hard link can be
    // made (vfat, protected_hardlinks), the two names are exchanged instead:
    // the old program then waits at the temporary name. Where neither can
    // be done, nothing could be put back, and nothing is installed.
    std::filesystem::path previous;
    bool exchanged = false;
    if (exists) {
        previous = executable_.parent_path() / temporary_name(executable_);
        if (::link(executable_.c_str(), previous.c_str()) != 0)
            previous.clear();
    }
    auto drop_previous = [&] {
        if (!previous.empty())
            ::unlink(previous.c_str());
    };
    if (exists && previous.empty()) {
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, executable_.c_str(), RENAME_EXCHANGE) != 0)
            return fail(fmt::format("could not replace {}: no way back to the old program can be kept here: {}",
                                    executable_.string(), os_error_text(errno)));
        exchanged = true;
    } else if (::rename(temporary_.c_str(), executable_.c_str()) != 0) {
        const int error = errno;
        drop_previous();
        return refused(error);
    } else {
        temporary_.clear();
    }
    struct stat installed{};
    if (::lstat(executable_.c_str(), &installed) != 0 || installed.st_dev != held.st_dev ||
        installed.st_ino != held.st_ino) {
        if (exchanged) {
            // The old program back in place; what was swapped in goes with the temporary name.
            (void)::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, executable_.c_str(), RENAME_EXCHANGE);
        } else if (!previous.empty()) {
            if (::rename(previous.c_str(), executable_.c_str()) != 0)
                drop_previous();
        } else if (!exists) {
            ::unlink(executable_.c_str());
        }
        return package_changed();
    }
    if (exchanged) {
        ::unlink(temporary_.c_str());  // the old program
        temporary_.clear();
    }
    drop_previous();
    // Make the rename itself durable.
    FileDescriptor folder(::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return {};
}

}  // namespace odb::updater
