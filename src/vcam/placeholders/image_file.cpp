#include "vcam/placeholders/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/file_descriptor.h"
#include "core/os_error.h"

namespace odb::vcam {

Result<void> check_image_file(const std::filesystem::path& path, std::string_view shown) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail(fmt::format("File not found: {}", shown));
    if (!S_ISREG(info.st_mode))
        return fail(fmt::format("Not a regular file: {}", shown));
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxImageFileBytes)
        return fail(fmt::format("Image file is larger than 64 MiB: {}", shown));
    return {};
}

Result<std::string> read_image_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO put there meanwhile returns at once.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return fail(os_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxImageFileBytes)
        return fail("larger than 64 MiB");
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_error_text(errno));
        if (got == 0)
            return content;
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(got) > kMaxImageFileBytes)
            return fail("larger than 64 MiB");
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void> copy_image_file(const std::filesystem::path& chosen, const std::filesystem::path& destination) {
    std::error_code error;
    if (std::filesystem::equivalent(chosen, destination, error))
        return {};
    auto bytes = TRY(read_image_file(chosen));
    return replace_file_atomically(destination, bytes);
}

}  // namespace odb::vcam
