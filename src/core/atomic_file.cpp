#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"

namespace odb {
namespace {

std::string temporary_name(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".{}.{:016x}.tmp", path.filename().string(), generator());
}

bool is_temporary_of(std::string_view entry, const std::string& file_name) {
    std::string prefix = "." + file_name + ".";
    constexpr std::string_view suffix = ".tmp";
    if (entry.size() != prefix.size() + 16 + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix))
        return false;
    auto digits = entry.substr(prefix.size(), 16);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A save holds a lock on its temporary file until the rename, and a fresh
// one may not be locked yet, so only an old, unlocked one is abandoned.
constexpr std::time_t kStaleAfterSeconds = 5;

// The file a save replaces: a symbolic link is followed, so the link (into
// a dotfiles folder, say) stays and its target gets the new content.
std::filesystem::path save_target(const std::filesystem::path& path) {
    struct stat link_info{};
    if (::lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;  // a dangling link is replaced like a missing file
    std::filesystem::path target(resolved);
    std::free(resolved);
    return target;
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                                     mode_t new_file_mode) {
    const auto target = save_target(path);
    // A directory (or anything but a file) at the target is refused before the
    // rename would fail half-way; the rename reports the same error text.
    struct stat existing{};
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return std::unexpected(os_error(EISDIR));
    // A rename needs only the folder's write access; a file the user made
    // read-only must stay as it is, also for root, whom the access check
    // always lets through.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(os_error(errno));
    if (exists && (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return std::unexpected(os_error(EACCES));

    auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    auto temporary = folder / temporary_name(target);
    // A new file gets `new_file_mode` less the umask, as any created file.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             exists ? 0600 : new_file_mode));
    if (fd.get() < 0)
        return std::unexpected(os_error(errno));
    ::flock(fd.get(), LOCK_EX | LOCK_NB);

    auto abandon = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(os_error(error));
    };
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
        return abandon(errno);
    if (::fsync(fd.get()) != 0)
        return abandon(errno);
    if (fd.close() != 0)
        return abandon(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return abandon(errno);
    // Make the rename itself durable.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

Result<void> place_file_exclusively(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool try_link) {
    int error = 0;
    bool linked = false;
    if (try_link) {
        linked = ::link(from.c_str(), to.c_str()) == 0;
        error = linked ? 0 : errno;
    }
    // Some filesystems (FAT, some network shares) have no hard links.
    bool no_links = !try_link || error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
    if (!linked && no_links) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        error = errno;
    }
    ::unlink(from.c_str());
    if (linked)
        return {};
    return std::unexpected(os_error(error));
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    const auto target = save_target(path);
    auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd)
        remove_stale_temporaries_in(folder_fd.get(), target.filename().string());
}

void remove_stale_temporaries_in(int folder_fd, const std::string& file_name) {
    int listed = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR* directory = ::fdopendir(listed);
    if (!directory) {
        ::close(listed);
        return;
    }
    std::vector<std::string> candidates;
    while (dirent* entry = ::readdir(directory))
        if (is_temporary_of(entry->d_name, file_name))
            candidates.emplace_back(entry->d_name);
    ::closedir(directory);
    for (const auto& name : candidates) {
        FileDescriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat info{};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (std::time(nullptr) - info.st_mtime < kStaleAfterSeconds)
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // a save in progress, perhaps in another process
        ::unlinkat(folder_fd, name.c_str(), 0);
    }
}

std::optional<std::string> temporary_target(std::string_view entry) {
    constexpr std::size_t kTail = 1 + 16 + 4;  // ".<16 hex digits>.tmp"
    if (entry.size() <= 1 + kTail || entry.front() != '.')
        return std::nullopt;
    std::string file_name(entry.substr(1, entry.size() - 1 - kTail));
    if (!is_temporary_of(entry, file_name))
        return std::nullopt;
    return file_name;
}

void FifoMutex::lock() {
    std::unique_lock lock(mutex_);
    auto ticket = next_ticket_++;
    turn_changed_.wait(lock, [&] { return now_serving_ == ticket; });
}

std::size_t FifoMutex::in_line() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - now_serving_);
}

void FifoMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        ++now_serving_;
    }
    turn_changed_.notify_all();
}

namespace {
std::shared_ptr<FifoMutex> mutex_for(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static auto* registry = new std::map<std::string, std::shared_ptr<FifoMutex>>;
    std::error_code ignored;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored).string();
    std::lock_guard lock(registry_mutex);
    auto& entry = (*registry)[key];
    if (!entry)
        entry = std::make_shared<FifoMutex>();
    return entry;
}
}  // namespace

PathLock::PathLock(const std::filesystem::path& path) : mutex_(mutex_for(path)) { mutex_->lock(); }
PathLock::~PathLock() { mutex_->unlock(); }
std::size_t PathLock::in_line(const std::filesystem::path& path) { return mutex_for(path)->in_line(); }

}  // namespace odb
