#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os_error.h"

namespace odb {

Result<FileDescriptor> open_regular_file(const std::filesystem::path& path, Links links, Access access) {
    // Looked at before it is opened: an O_PATH descriptor runs no driver's
    // open and never counts as a FIFO's reader.
    int flags = O_PATH | O_CLOEXEC;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    FileDescriptor look(::open(path.c_str(), flags));
    if (!look)
        return std::unexpected(os_error(errno));
    struct stat info{};
    if (::fstat(look.get(), &info) != 0)
        return std::unexpected(os_error(errno));
    // With O_NOFOLLOW, O_PATH opens the link itself: what open() says of it.
    if (S_ISLNK(info.st_mode))
        return std::unexpected(os_error(ELOOP));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    // Opened again through the descriptor, so it is the very file looked at,
    // whatever has been put at the path since.
    std::string same = "/proc/self/fd/" + std::to_string(look.get());
    const int mode = access == Access::read ? O_RDONLY : O_WRONLY | O_APPEND;
    FileDescriptor file(::open(same.c_str(), mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file)
        return std::unexpected(os_error(errno));
    return file;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                                      std::string_view too_large_text) {
    auto file = TRY(open_regular_file(path, links));
    struct stat info{};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(os_error(errno));
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return fail(std::string(too_large_text));
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0)
            return text;
        if (text.size() + static_cast<std::size_t>(n) > max_bytes)
            return fail(std::string(too_large_text));
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace odb
