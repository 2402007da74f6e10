// The AVX2 form of the NV12 conversion. Built without -mavx2 (only these
// functions carry the target), so the rest of the program runs anywhere.

#include <immintrin.h>

#include "vcam/nv12.h"

namespace odb::vcam {
namespace {

#define ODB_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Luma of 16 pixels (two registers of 8) as 16-bit Y - 16, in the order
// a0-3 b0-3 | a4-7 b4-7. The pixels are taken as signed bytes less 128, so
// that vpmaddubsw can weigh them with 66, 129 and 25 (unsigned) without
// saturating: 66(R-128) + 129(G-128) + 25(B-128) lies within +-28160, and
// adding 220 x 128 + 128 gives the exact 66R + 129G + 25B + 128 (0..56228)
// in unsigned 16-bit arithmetic.
ODB_AVX2 __m256i luma16(__m256i a, __m256i b) {
    const __m256i weights = _mm256_set1_epi32(25 << 16 | 129 << 8 | 66);
    const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i offset = _mm256_set1_epi16(220 * 128 + 128);
    __m256i weighted_a = _mm256_maddubs_epi16(weights, _mm256_xor_si256(a, sign));
    __m256i weighted_b = _mm256_maddubs_epi16(weights, _mm256_xor_si256(b, sign));
    __m256i sum = _mm256_add_epi16(_mm256_hadd_epi16(weighted_a, weighted_b), offset);
    return _mm256_srli_epi16(sum, 8);
}

// Per-block sums of 8 pixels of both rows: 16-bit R, G, B, A per block, one
// block per 64 bits. A shuffle puts each channel's two pixels side by side,
// and vpmaddubsw by ones adds them.
ODB_AVX2 __m256i block_sums(__m256i top, __m256i bottom) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                           8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones));
}

// U and V of the four blocks under 8 pixels of both rows, as 32-bit
// U0 U1 V0 V1 | U2 U3 V2 V3.
ODB_AVX2 __m256i chroma4(__m256i top, __m256i bottom) {
    const __m256i u_weights = _mm256_setr_epi16(-38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0);
    const __m256i v_weights = _mm256_setr_epi16(112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0);
    // (t + 128) >> 8, then + 128, in one rounding constant.
    const __m256i round = _mm256_set1_epi32(128 + (128 << 8));
    __m256i means = _mm256_srli_epi16(block_sums(top, bottom), 2);
    __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(means, u_weights), _mm256_madd_epi16(means, v_weights));
    return _mm256_srai_epi32(_mm256_add_epi32(uv, round), 8);
}

// Per 16 pixels of two rows: 32 luma bytes and 8 U, V pairs.
__attribute__((target("avx2"))) void pair_of_rows(const std::uint8_t* first_row, const std::uint8_t* second_row,
                                                  std::uint32_t groups, std::uint8_t* luma_first,
                                                  std::uint8_t* luma_second, std::uint8_t* chroma) {
    const __m256i luma_offset = _mm256_set1_epi8(16);
    // The packs work inside 128-bit halves; this puts the 4-byte groups in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // U0 U1 V0 V1 U4 U5 V4 V5 -> U0 V0 U1 V1 U4 V4 U5 V5 in each half.
    const __m256i interleave = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4, 6,
                                                5, 7, 8, 10, 9, 11, 12, 14, 13, 15);

    for (std::uint32_t i = 0; i < groups; ++i) {
        const auto* top = reinterpret_cast<const __m256i*>(first_row + 64 * static_cast<std::size_t>(i));
        const auto* bottom = reinterpret_cast<const __m256i*>(second_row + 64 * static_cast<std::size_t>(i));
        __m256i top_a = _mm256_loadu_si256(top), top_b = _mm256_loadu_si256(top + 1);
        __m256i bottom_a = _mm256_loadu_si256(bottom), bottom_b = _mm256_loadu_si256(bottom + 1);

        __m256i luma = _mm256_packus_epi16(luma16(top_a, top_b), luma16(bottom_a, bottom_b));
        luma = _mm256_add_epi8(_mm256_permutevar8x32_epi32(luma, order), luma_offset);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_first + 16 * static_cast<std::size_t>(i)),
                         _mm256_castsi256_si128(luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_second + 16 * static_cast<std::size_t>(i)),
                         _mm256_extracti128_si256(luma, 1));

        __m256i uv = _mm256_packs_epi32(chroma4(top_a, bottom_a), chroma4(top_b, bottom_b));
        uv = _mm256_shuffle_epi8(_mm256_packus_epi16(uv, uv), interleave);
        uv = _mm256_permutevar8x32_epi32(uv, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + 16 * static_cast<std::size_t>(i)),
                         _mm256_castsi256_si128(uv));
    }
}

#undef ODB_AVX2

}  // namespace

void rgba_to_nv12_avx2(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const std::uint32_t groups = width / 16;
    for (std::uint32_t r = 0; r < height / 2; ++r) {
        const std::uint8_t* first = rgba + 2 * r * stride;
        std::uint8_t* luma_first = out + 2 * static_cast<std::size_t>(r) * width;
        std::uint8_t* luma_second = luma_first + width;
        std::uint8_t* chroma = out + pixels + static_cast<std::size_t>(r) * width;
        pair_of_rows(first, first + stride, groups, luma_first, luma_second, chroma);
        detail::nv12_columns_scalar(first, first + stride, width, groups * 16, luma_first, luma_second, chroma);
    }
    if (height % 2 != 0)
        detail::nv12_columns_scalar(rgba + (height - 1) * stride, nullptr, width, 0,
                                    out + static_cast<std::size_t>(height - 1) * width, nullptr, nullptr);
    detail::nv12_chroma_tail(width, height, out);
}

}  // namespace odb::vcam
