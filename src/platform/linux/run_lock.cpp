#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/regular_file.h"
#include "platform/folders.h"
#include "platform/linux/secret_token.h"

namespace odb::platform {
namespace {

// Each try either takes the lock or sets one odd entry aside; a name that
// changes this often is being fought over.
constexpr int kTries = 4;

bool is_ours(const struct stat& entry) { return S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid(); }

std::string_view kind_of(const struct stat& entry) {
    switch (entry.st_mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFREG: return "a file of another user";
    default: return "not a regular file";
    }
}

Error system_error(std::string_view what, const std::filesystem::path& file, std::string_view call) {
    const int error = errno;
    return Error(fmt::format("{} {}", what, file.string()), call_error(call, error));
}

// Moves what is at the lock's name, when it still is no file of ours, to a
// name of its own beside it; the text says what was found and where it went,
// none when the name no longer holds it. Set-asides are serialised by a lock
// on the folder: two starts that both saw the odd entry must never both move
// something, or the second could move away the lock file the first took.
Result<std::optional<std::string>> set_aside(const std::filesystem::path& file) {
    const auto folder_path = file.parent_path();
    FileDescriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::unexpected(system_error("Could not open", folder_path, "open"));
    while (::flock(folder.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return std::unexpected(system_error("Could not lock", folder_path, "flock"));
    const std::string name = file.filename().string();
    struct stat entry{};
    if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return std::unexpected(system_error("Could not look at", file, "fstatat"));
    }
    if (is_ours(entry))
        return std::optional<std::string>();
    auto suffix = TRY(random_token(8));
    const std::string aside = fmt::format("{}.{}.set-aside", name, suffix);
    if (::renameat(folder.get(), name.c_str(), folder.get(), aside.c_str()) != 0)
        return std::unexpected(Error(fmt::format("{} is {}, not a regular file of this user, and cannot be set aside",
                                                 file.string(), kind_of(entry)),
                                     call_error("rename", errno)));
    return std::optional<std::string>(
        fmt::format("{} was {}, not a regular file of this user: set aside as {}", file.string(), kind_of(entry),
                    (folder_path / aside).string()));
}

}  // namespace

Result<RunLock> RunLock::take(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::vector<std::string> notes;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        FileDescriptor fd;
        struct stat entry{};
        if (::lstat(file.c_str(), &entry) != 0) {
            if (errno != ENOENT)
                return std::unexpected(system_error("Could not look at", file, "lstat"));
            fd = FileDescriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd && errno == EEXIST)
                continue;  // another start made it meanwhile
            if (!fd)
                return std::unexpected(system_error("Could not open", file, "open"));
        } else if (is_ours(entry)) {
            // Only the file looked at is opened: never a device's driver, never a FIFO.
            auto opened = open_regular_file(file, Links::refuse, Access::append);
            if (!opened)
                return std::unexpected(Error(fmt::format("Could not open {}", file.string()), opened.error()));
            struct stat held{};
            if (::fstat(opened->get(), &held) != 0 || !is_ours(held))
                continue;
            fd = std::move(*opened);
        } else {
            // Nothing of ours: set aside, so that the lock is taken rather than skipped.
            if (auto note = TRY(set_aside(file)))
                notes.push_back(std::move(*note));
            continue;
        }
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno == EWOULDBLOCK)
                return RunLock(FileDescriptor(), State::taken_elsewhere, std::move(notes));
            return std::unexpected(system_error("Could not lock", file, "flock"));
        }
        return RunLock(std::move(fd), State::held, std::move(notes));
    }
    return fail(fmt::format("{} kept changing while the lock was taken", file.string()));
}

Result<std::filesystem::path> default_run_lock_path() { return TRY(app_data_folder()) / ".instance.lock"; }

}  // namespace odb::platform
