#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/file_descriptor.h"
#include "core/json_text.h"
#include "core/os_error.h"
#include "platform/folders.h"

namespace odb::config::files {
namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int make_folder(const std::filesystem::path& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

}  // namespace

bool entry_exists(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO put in the file's place cannot hold the caller;
    // only a regular file is read at all.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        return std::unexpected(os_error(errno));
    struct stat info{};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(os_error(errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    auto too_large = [] { return fail(fmt::format("the file is larger than {} MiB", kMaxTextFileBytes >> 20)); };
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxTextFileBytes)
        return too_large();
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > kMaxTextFileBytes)
            return too_large();
    }
    if (!json_text::valid_utf8(text))
        return fail("stream did not contain valid UTF-8");
    return text;
}

Result<void> create_folder_all(const std::filesystem::path& path) {
    if (path.empty())
        return {};
    int error = make_folder(path);
    if (error == 0 || is_folder(path))
        return {};
    if (error != ENOENT)
        return std::unexpected(os_error(error));
    auto parent = path.parent_path();
    if (parent == path)
        return std::unexpected(os_error(error));
    TRY(create_folder_all(parent));
    error = make_folder(path);
    if (error == 0 || is_folder(path))
        return {};
    return std::unexpected(os_error(error));
}

Result<std::filesystem::path> user_settings_folder() { return TRY(platform::config_home()) / "lanternpost-app"; }

Result<void> save_file(const std::filesystem::path& path, std::string_view content, mode_t new_file_mode) {
    PathLock lock(path);
    remove_stale_temporaries(path);
    return replace_file_atomically(path, content, new_file_mode);
}

}  // namespace odb::config::files
