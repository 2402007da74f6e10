/*
 * POSIX helpers for the configuration stores: existence by stat, size-bounded UTF-8 reads,
 * recursive folder creation and locked atomic saves. The folder creator tries the full path first
 * and climbs to the parents only when mkdir reports ENOENT.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/os_error.h"
#include "core/regular_file.h"
#include "platform/folders.h"

namespace odb::config::files {
namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns errno right after mkdir fails, before another call can overwrite it; the 0777 mode is
// narrowed by the umask.
int make_folder(const std::filesystem::path& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

}  // namespace

bool entry_exists(const std::filesystem::path& path) {
    // A link loop is there, though it cannot be read.
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 || errno == ELOOP;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto text = TRY(read_regular_file(path, kMaxTextFileBytes, Links::follow,
                                      fmt::format("the file is larger than {} MiB", kMaxTextFileBytes >> 20)));
    if (!json_text::valid_utf8(text))
        return fail("stream did not contain valid UTF-8");
    return text;
}

Result<void> create_folder_all(const std::filesystem::path& path) {
    if (path.empty())
        return {};
    int error = make_folder(path);
    // A file at the path fails the is_folder check and is reported; an existing folder, or one
    // another creator just made, counts as success.
    if (error == 0 || is_folder(path))
        return {};
    if (error != ENOENT)
        return std::unexpected(os_error(error));
    auto parent = path.parent_path();
    // The root is its own parent: stop here rather than recurse forever.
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
    // The lock is held across cleanup and replace, so concurrent saves of one path do not
    // interleave.
    PathLock lock(path);
    remove_stale_temporaries(path);
    return replace_file_atomically(path, content, new_file_mode);
}

}  // namespace odb::config::files
