#pragma once

// The pictures a camera's frame thread receives: PNG or JPEG, told by their
// signature, or raw RGBA of the camera's size. A buffer is raw only when it
// has no image signature and holds at least width x height x 4 bytes, so a
// large JPEG is still decoded and a small camera's raw picture is not sent
// to a decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "vcam/frames/ycbcr_nv12.h"

namespace odb::vcam {

enum class FrameBufferKind { png, jpeg, raw_rgba, unknown };

FrameBufferKind classify_frame_buffer(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);

struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width x height x 4
};

// The largest picture a decoder takes, each way.
struct PictureBound {
    std::uint32_t width = 16384;
    std::uint32_t height = 16384;
};

// Both refuse a declared size over 16384 in either dimension, and over the
// bound given (a camera's own size), before anything of that size is
// allocated.
Result<RgbaPicture> decode_png(std::span<const std::uint8_t> bytes, PictureBound bound = {});
Result<RgbaPicture> decode_jpeg(std::span<const std::uint8_t> bytes, PictureBound bound = {});

// A JPEG decoded to its own YCbCr planes, for the NV12 road that skips the
// colour conversions to RGB and back. It takes only YCbCr or grey pictures
// of exactly the camera's (even) size in 4:2:0, 4:2:2, 4:4:4 or grey;
// anything else, and any picture the decoder fails on, is decode_jpeg's, so
// what is refused and how stays the RGBA road's. Keeps its decoder and
// buffers from one picture to the next.
class PlanarJpegDecoder {
public:
    PlanarJpegDecoder() = default;
    PlanarJpegDecoder(const PlanarJpegDecoder&) = delete;
    PlanarJpegDecoder& operator=(const PlanarJpegDecoder&) = delete;
    ~PlanarJpegDecoder();

    // The planes, valid until the next call; none when this picture is
    // not one the road takes.
    std::optional<YcbcrPlanes> decode(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                      std::uint32_t height);

private:
    void* handle_ = nullptr;
    std::vector<std::uint8_t> y_, cb_, cr_;
};

}  // namespace odb::vcam
