/*
 * Resolves the per-user folders the program uses from the XDG base-directory variables, falling
 * back to defaults under $HOME, and finds the running executable's path through /proc. Each
 * function only builds a path and neither creates nor checks the folder. app_data_folder and
 * log_folder are derived from data_home, and runtime_dir falls back to /tmp instead of $HOME.
 */
#include "platform/folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/os_error.h"
#include "core/version.h"

namespace odb::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // The XDG rules ignore relative paths.
    if (value && *value == '/')
        return std::filesystem::path(value);
    return std::nullopt;
}

Result<std::filesystem::path> home() {
    if (auto path = absolute_env("HOME"))
        return *path;
    // An empty or relative $HOME also lands here, because absolute_env accepts only values that
    // start with a slash.
    return fail("Could not determine the home folder ($HOME is not set)");
}

Result<std::filesystem::path> xdg_folder(const char* variable, const char* default_below_home) {
    if (auto path = absolute_env(variable))
        return *path;
    // $HOME is read only when the variable is missing or relative; for example, with
    // XDG_CONFIG_HOME unset and HOME=/home/a, the result is /home/a/.config.
    return TRY(home()) / default_below_home;
}

}  // namespace

Result<std::filesystem::path> config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> runtime_dir() {
    if (auto path = absolute_env("XDG_RUNTIME_DIR"))
        return *path;
    // Without a session runtime folder, a per-user folder under /tmp serves.
    return std::filesystem::path("/tmp") / ("odb-runtime-" + std::to_string(::getuid()));
}

Result<std::filesystem::path> executable_path() {
    std::string buffer(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
        return std::unexpected(os_error(errno));
    buffer.resize(static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds " (deleted)" to this link once the running executable has been removed or
    // replaced; cutting it leaves the path the program was started from.
    if (buffer.ends_with(deleted))
        buffer.resize(buffer.size() - deleted.size());
    return std::filesystem::path(buffer);
}

Result<std::filesystem::path> app_data_folder() { return TRY(data_home()) / kAppIdentifier; }
Result<std::filesystem::path> log_folder() { return TRY(app_data_folder()) / "logs"; }

}  // namespace odb::platform
