#pragma once

// A JPEG's own planes to NV12, without going through RGB. JPEG stores
// full-range BT.601 YCbCr; the frame file wants the limited range of
// rgba_to_nv12 (nv12.h). The two maps are that conversion's own
// coefficients applied to the colour the planes describe:
//   Y' = ((220Y + 128) >> 8) + 16          (66 + 129 + 25 on a grey of luma Y)
//   C' = ((224(C - 128) + 128) >> 8) + 128 (Cb and Cr alike)
// 224 is what -38R - 74G + 112B (and 112R - 94G - 18B) give per unit of Cb
// (Cr) once R, G, B are written in Y, Cb, Cr (223.9 and 224.2; the other
// chroma adds at most a fifth of a step). Chroma at finer than 2 x 2 is
// averaged, rounded, before the map; grey has none (128).

#include <cstddef>
#include <cstdint>

namespace odb::vcam {

enum class ChromaSampling { half_both, half_width, full, none };  // 4:2:0, 4:2:2, 4:4:4, grey

struct YcbcrPlanes {
    std::uint32_t width = 0;  // even
    std::uint32_t height = 0;  // even
    ChromaSampling sampling = ChromaSampling::half_both;
    const std::uint8_t* y = nullptr;
    std::size_t y_stride = 0;
    const std::uint8_t* cb = nullptr;  // null for grey
    const std::uint8_t* cr = nullptr;
    std::size_t chroma_stride = 0;
};

// Writes nv12_size(width, height) bytes.
void ycbcr_to_nv12(const YcbcrPlanes& planes, std::uint8_t* out);

// The maps one sample at a time: the reference form.
void ycbcr_to_nv12_scalar(const YcbcrPlanes& planes, std::uint8_t* out);

}  // namespace odb::vcam
