/*
 * Decides which placeholder file a camera falls back to and seeds the default one. A configured or
 * scene path is used only when something exists there, otherwise the app-data placeholder.png.
 * Installation copies to a temporary file and hands it to an exclusive placement, so an existing
 * placeholder is kept.
 */
#include "vcam/scenes/placeholder.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/os_error.h"

namespace odb::vcam {
namespace {
constexpr char kTarget[] = "app_lib::virtual_camera";
}

void install_default_placeholder(const std::filesystem::path& app_data_folder, const std::filesystem::path& source) {
    auto destination = app_data_folder / "placeholder.png";
    std::error_code error;
    if (std::filesystem::exists(destination, error) || !std::filesystem::exists(source, error))
        return;
    // Copied beside the destination, then linked into place: a copy cut
    // short never becomes a placeholder.png that is never replaced, and an
    // existing one is never overwritten.
    auto temporary = app_data_folder / ".placeholder.png.partial";
    // A partial copy left by an earlier attempt is cleared first, since copy_file with default
    // options fails when its target exists.
    std::filesystem::remove(temporary, error);
    std::filesystem::copy_file(source, temporary, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        log::warn(kTarget, "Failed to copy default placeholder: {}", os_error_text(error.value()));
        return;
    }
    if (auto placed = place_file_exclusively(temporary, destination); !placed) {
        log::warn(kTarget, "Failed to copy default placeholder: {}", placed.error().message());
        return;
    }
    log::info(kTarget, "Copied default placeholder to {}", destination.string());
}

std::filesystem::path resolve_placeholder_path(const std::filesystem::path& app_data_folder,
                                               const std::optional<std::string>& configured_path) {
    std::error_code error;
    // An empty path, or one whose check fails, counts as not set; the returned fallback need not
    // exist.
    if (configured_path && !configured_path->empty() && std::filesystem::exists(*configured_path, error))
        return *configured_path;
    return app_data_folder / "placeholder.png";
}

std::filesystem::path effective_scene_placeholder(const std::optional<std::string>& own_path,
                                                  const std::filesystem::path& global) {
    std::error_code error;
    // Same test as the global path, so an empty own path falls back too.
    if (own_path && !own_path->empty() && std::filesystem::exists(*own_path, error))
        return *own_path;
    return global;
}

}  // namespace odb::vcam
