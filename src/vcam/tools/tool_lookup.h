#pragma once

#include <filesystem>

#include "app/application.h"
#include "core/error.h"

namespace odb::vcam {

// The program, the first found of: assets/ in the resource folder, assets/
// beside the executable, the tools folder (ensure_bin_dir), then PATH.
Result<std::filesystem::path> find_ffmpeg(app::Application& app);
Result<std::filesystem::path> find_go2rtc(app::Application& app);

// The found FFmpeg, or the bare name "ffmpeg" left to the PATH search of
// whoever starts it.
std::filesystem::path ffmpeg_path_or_default(const Result<std::filesystem::path>& found);

}  // namespace odb::vcam
