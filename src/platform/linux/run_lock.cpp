#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/folders.h"

namespace odb::platform {

Result<RunLock> RunLock::take(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    // Never blocking, never through a link: a FIFO or a link there is refused.
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd)
        return std::unexpected(Error(fmt::format("Could not open {}", file.string()), call_error("open", errno)));
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(fmt::format("{} is not a regular file", file.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return RunLock(FileDescriptor(), State::taken_elsewhere);
        return std::unexpected(Error(fmt::format("Could not lock {}", file.string()), call_error("flock", errno)));
    }
    return RunLock(std::move(fd), State::held);
}

Result<std::filesystem::path> default_run_lock_path() { return TRY(app_data_folder()) / ".instance.lock"; }

}  // namespace odb::platform
