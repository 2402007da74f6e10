/*
 * Chooses a scene camera's idle picture and renders it: the configured global placeholder is the
 * fallback, a scene's own file wins only when something is at its path, and FFmpeg turns the
 * chosen file into RGBA at the output's size.
 */
#include "vcam/scenes/idle_picture.h"

#include "config/config.h"
#include "vcam/scenes/placeholder.h"
#include "vcam/tools/ffmpeg_image.h"
#include "vcam/tools/tool_lookup.h"

namespace odb::vcam {

std::filesystem::path global_placeholder(const std::filesystem::path& app_data_folder) {
    // Read afresh on each call, so a changed setting applies at once.
    auto config = config::load_config().value_or(config::default_config());
    return resolve_placeholder_path(app_data_folder, config.virtual_cameras.placeholder_image);
}

std::filesystem::path scene_picture(const VirtualCameraOutput& output, const std::filesystem::path& global) {
    if (output.placeholder_image) {
        std::error_code ignored;
        std::filesystem::path own(*output.placeholder_image);
        // A failed check counts as absent and falls back to `global`.
        if (std::filesystem::exists(own, ignored))
            return own;
    }
    return global;
}

std::filesystem::path image_converter(app::Application& app) { return ffmpeg_path_or_default(find_ffmpeg(app)); }

std::optional<std::vector<std::uint8_t>> render_picture(const std::filesystem::path& picture,
                                                        const VirtualCameraOutput& output,
                                                        const std::filesystem::path& converter) {
    return ffmpeg_image_to_rgba(picture, output.width, output.height, converter);
}

}  // namespace odb::vcam
