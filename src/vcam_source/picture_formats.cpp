/*
 * Computes sizes and strides for the three pixel formats, converts an NV12 picture (a width x
 * height luma plane followed by interleaved U,V pairs) into YUY2 or I420, and fills buffers with
 * black.
 */
#include "vcam_source/picture_formats.h"

#include <algorithm>
#include <cstring>

namespace odb::vcam_source {

std::uint64_t picture_size(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    // The product is taken in 64 bits so it cannot wrap; for example, 640 x 480 is 614400 bytes in
    // YUY2 and 460800 bytes in NV12 or I420.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (format == PixelFormat::yuy2)
        return pixels * 2;
    // NV12 and I420 hold the same bytes, arranged differently.
    return pixels * 3 / 2;
}

std::uint32_t picture_stride(PixelFormat format, std::uint32_t width) {
    // YUY2 is a single plane with 2 bytes per pixel; for the planar formats the stride is that of
    // the luma plane, 1 byte per pixel.
    return format == PixelFormat::yuy2 ? width * 2 : width;
}

void nv12_to_yuy2(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) {
    const std::uint8_t* luma = nv12.data();
    const std::uint8_t* chroma = nv12.data() + static_cast<std::size_t>(width) * height;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* luma_row = luma + static_cast<std::size_t>(y) * width;
        // An odd last row has no chroma row of its own: it takes the one above.
        const std::uint32_t chroma_row_index = std::min(y / 2, height / 2 == 0 ? 0 : height / 2 - 1);
        const std::uint8_t* chroma_row = chroma + static_cast<std::size_t>(chroma_row_index) * width;
        std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * width * 2;
        // Each pixel pair becomes Y0 U Y1 V; NV12 keeps U at even x and V at x + 1 of the shared
        // chroma row.
        for (std::uint32_t x = 0; x + 1 < width; x += 2) {
            row[2 * x] = luma_row[x];
            // A single-row picture gets neutral chroma 128 instead of reading its chroma bytes.
            row[2 * x + 1] = height >= 2 ? chroma_row[x] : 128;
            row[2 * x + 2] = luma_row[x + 1];
            row[2 * x + 3] = height >= 2 ? chroma_row[x + 1] : 128;
        }
        // An odd last column fills the row's final two bytes with its luma and neutral chroma.
        if (width % 2 == 1) {
            row[2 * (width - 1)] = luma_row[width - 1];
            row[2 * (width - 1) + 1] = 128;
        }
    }
}

void nv12_to_i420(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::memcpy(out.data(), nv12.data(), pixels);
    // NV12's chroma bytes fill the rest in pairs; I420 gives each plane a quarter.
    const std::size_t chroma_bytes = nv12.size() - pixels;
    const std::size_t pairs = chroma_bytes / 2;
    std::uint8_t* u = out.data() + pixels;
    std::uint8_t* v = u + pairs;
    const std::uint8_t* source = nv12.data() + pixels;
    for (std::size_t i = 0; i < pairs; ++i) {
        u[i] = source[2 * i];
        v[i] = source[2 * i + 1];
    }
    // An odd chroma count, such as 1 for 3 x 1, leaves the last output byte unset by the loop, so
    // it is written as 128.
    if (chroma_bytes % 2 == 1)
        out[pixels + chroma_bytes - 1] = 128;
}

void fill_black(PixelFormat format, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> out) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (format == PixelFormat::yuy2) {
        // YUY2 black alternates luma 16 and chroma 128.
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
            out[i] = 16;
            out[i + 1] = 128;
        }
        return;
    }
    // The min keeps the luma fill inside a buffer shorter than the luma plane.
    std::memset(out.data(), 16, std::min(pixels, out.size()));
    if (out.size() > pixels)
        std::memset(out.data() + pixels, 128, out.size() - pixels);
}

}  // namespace odb::vcam_source
