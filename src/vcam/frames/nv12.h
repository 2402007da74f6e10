#pragma once

// RGBA to NV12 (BT.601 limited range) with the integer formulas the media
// source expects:
//   Y = ((66R + 129G + 25B + 128) >> 8) + 16
//   U = ((-38R + -74G + 112B + 128) >> 8) + 128   over the truncated means
//   V = ((112R + -94G + -18B + 128) >> 8) + 128   of each 2 x 2 block
// `out` holds width x height luma bytes, then height / 2 rows of width bytes
// of U, V pairs. Odd sizes: a chroma byte with no complete block under it is
// 128; nothing is read or written beyond width x height x 4 input bytes and
// nv12_size(width, height) output bytes.

#include <cstdint>

namespace odb::vcam {

// width x height x 3 / 2, the division last.
constexpr std::uint64_t nv12_size(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint64_t>(width) * height * 3 / 2;
}

// The formulas as written, one pixel at a time: the reference form.
void rgba_to_nv12_scalar(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

// The same bytes with AVX2; call only where avx2_available().
void rgba_to_nv12_avx2(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out);
// The same again, with AVX-VNNI dot products for the weighted sums; call
// only where avx_vnni_available().
void rgba_to_nv12_avx_vnni(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

// The same in 512-bit registers (AVX-512 BW, VNNI and VBMI); call only where
// avx512_available().
void rgba_to_nv12_avx512(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

bool avx2_available();
bool avx_vnni_available();
bool avx512_available();

// The name of the form rgba_to_nv12 runs: "avx-512", "avx-vnni", "avx2" or
// "scalar".
const char* nv12_form_name();

// The fastest form this processor runs.
void rgba_to_nv12(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

namespace detail {
// The scalar form over columns [first_column, width) of one pair of rows
// (`second_row` may be null for a last odd row: luma only). `first_column`
// is even. Shared by both forms for the columns the vector loop leaves.
void nv12_columns_scalar(const std::uint8_t* first_row, const std::uint8_t* second_row, std::uint32_t width,
                         std::uint32_t first_column, std::uint8_t* luma_first, std::uint8_t* luma_second,
                         std::uint8_t* chroma);
// The bytes past the last whole chroma row, for an odd height.
void nv12_chroma_tail(std::uint32_t width, std::uint32_t height, std::uint8_t* out);
}  // namespace detail

}  // namespace odb::vcam
