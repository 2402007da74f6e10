#pragma once

// The pixel formats the camera offers, in the order it offers them: NV12
// (the frame file's own), then YUY2 and I420 for readers that take only
// those. Conversions copy chroma per 2 x 2 block, as NV12 holds it.

#include <cstdint>
#include <span>

namespace odb::vcam_source {

enum class PixelFormat { nv12, yuy2, i420 };

std::uint64_t picture_size(PixelFormat format, std::uint32_t width, std::uint32_t height);
std::uint32_t picture_stride(PixelFormat format, std::uint32_t width);

// `nv12` holds width x height x 3 / 2 bytes; `out` picture_size bytes.
void nv12_to_yuy2(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out);
void nv12_to_i420(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out);

// Black in limited range (luma 16, chroma 128).
void fill_black(PixelFormat format, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> out);

}  // namespace odb::vcam_source
