#pragma once

// The picture a scene's camera shows while nothing streams to it: the
// scene's own placeholder when it is set and present, else the global one,
// rendered to raw RGBA by FFmpeg.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/application.h"
#include "vcam/scenes/scene_model.h"

namespace odb::vcam {

// What the configuration names as the global placeholder (the built-in
// defaults when config.toml cannot be loaded), or placeholder.png.
std::filesystem::path global_placeholder(const std::filesystem::path& app_data_folder);

// The scene's own picture when it is set and something is at its path.
std::filesystem::path scene_picture(const VirtualCameraOutput& output, const std::filesystem::path& global);

// FFmpeg where it is found, else the bare name on the PATH.
std::filesystem::path image_converter(app::Application& app);

// The picture at the output's size; none when it is missing or FFmpeg fails.
std::optional<std::vector<std::uint8_t>> render_picture(const std::filesystem::path& picture,
                                                        const VirtualCameraOutput& output,
                                                        const std::filesystem::path& converter);

}  // namespace odb::vcam
