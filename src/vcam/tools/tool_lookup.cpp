/*
 * Finds a tool by name in a fixed order of places and returns the first path where something
 * exists. find_tool tries the shell's resource folder, the executable's folder, then the bin
 * folder, then a program search; find_ffmpeg and find_go2rtc wrap it with their own not-found
 * messages.
 */
#include "vcam/tools/tool_lookup.h"

#include <string_view>
#include <system_error>

#include "platform/folders.h"
#include "platform/process.h"
#include "vcam/tools/app_data.h"

namespace odb::vcam {
namespace {

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    // An error while checking counts as not existing; any kind of entry counts as existing.
    return std::filesystem::exists(path, error);
}

std::optional<std::filesystem::path> find_tool(app::Application& app, std::string_view name) {
    if (auto resources = app.shell().resource_dir()) {
        auto candidate = *resources / "assets" / name;
        if (entry_exists(candidate))
            return candidate;
    }
    // Skipped when the executable's path is unknown or has no folder part.
    if (auto executable = platform::executable_path(); executable && executable->has_parent_path()) {
        auto candidate = executable->parent_path() / "assets" / name;
        if (entry_exists(candidate))
            return candidate;
    }
    // Looking here creates the bin folder when it is missing.
    if (auto tools = ensure_bin_dir(app)) {
        auto candidate = *tools / name;
        if (entry_exists(candidate))
            return candidate;
    }
    // The last resort; its answer is returned as it is.
    return platform::find_program(name);
}

}  // namespace

Result<std::filesystem::path> find_ffmpeg(app::Application& app) {
    if (auto found = find_tool(app, "ffmpeg"))
        return *found;
    return fail("ffmpeg executable not found");
}

Result<std::filesystem::path> find_go2rtc(app::Application& app) {
    if (auto found = find_tool(app, "go2rtc"))
        return *found;
    return fail("go2rtc executable not found. Please download go2rtc and place it in the assets folder.");
}

std::filesystem::path ffmpeg_path_or_default(const Result<std::filesystem::path>& found) {
    // A failed lookup gives the bare name, never an error.
    return found ? *found : std::filesystem::path("ffmpeg");
}

}  // namespace odb::vcam
