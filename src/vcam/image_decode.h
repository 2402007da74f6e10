#pragma once

// The pictures a camera's frame thread receives: PNG or JPEG, told by their
// signature, or raw RGBA of the camera's size. A buffer is raw only when it
// has no image signature and holds at least width x height x 4 bytes, so a
// large JPEG is still decoded and a small camera's raw picture is not sent
// to a decoder.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace odb::vcam {

enum class FrameBufferKind { png, jpeg, raw_rgba, unknown };

FrameBufferKind classify_frame_buffer(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);

struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width x height x 4
};

// Both refuse a declared size over 16384 in either dimension before
// anything of that size is allocated.
Result<RgbaPicture> decode_png(std::span<const std::uint8_t> bytes);
Result<RgbaPicture> decode_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace odb::vcam
