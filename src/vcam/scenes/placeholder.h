#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace odb::vcam {

// Copies `source` to placeholder.png in the app-data folder unless that file
// exists already or the source is missing. Logs the copy or its failure.
void install_default_placeholder(const std::filesystem::path& app_data_folder, const std::filesystem::path& source);

// The global placeholder: the configured path when something exists there,
// otherwise placeholder.png in the app-data folder (present or not).
std::filesystem::path resolve_placeholder_path(const std::filesystem::path& app_data_folder,
                                               const std::optional<std::string>& configured_path);

// A scene's own picture when it names one that exists, otherwise `global`.
std::filesystem::path effective_scene_placeholder(const std::optional<std::string>& own_path,
                                                  const std::filesystem::path& global);

}  // namespace odb::vcam
