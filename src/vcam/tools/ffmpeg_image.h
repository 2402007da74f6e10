#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace odb::vcam {

// Past this an FFmpeg run is killed: an image on a hung mount must not hold
// a scene command (or Quit) for good.
inline constexpr std::chrono::seconds kFfmpegTimeLimit{20};

// One RGBA frame of exactly width x height (stretched to it), top row first,
// from any image FFmpeg reads, by one run of `ffmpeg`. None when the image is
// not a regular file with a UTF-8 name (FFmpeg is then not started), or when
// FFmpeg fails, is killed or writes less than a frame.
std::optional<std::vector<std::uint8_t>> ffmpeg_image_to_rgba(const std::filesystem::path& image, std::uint32_t width,
                                                              std::uint32_t height, const std::filesystem::path& ffmpeg);

}  // namespace odb::vcam
