// The AVX2 form of the NV12 conversion. Built without -mavx2 (only these
// functions carry the target), so the rest of the program runs anywhere.

#include <immintrin.h>

#include "vcam/nv12.h"

namespace odb::vcam {
namespace {

#define ODB_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Luma of 8 pixels as 32-bit lanes, before the + 16.
ODB_AVX2 __m256i luma8(__m256i rb, __m256i ga) {
    const __m256i luma_rb = _mm256_set1_epi32((25 << 16) | 66);
    const __m256i luma_ga = _mm256_set1_epi32(129);
    const __m256i luma_round = _mm256_set1_epi32(128);
    __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rb, luma_rb), _mm256_madd_epi16(ga, luma_ga));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, luma_round), 8);
}

// Means of the four blocks under 8 pixels of both rows, in both 32-bit
// lanes of each block's 64-bit lane.
ODB_AVX2 __m256i block_means(__m256i top, __m256i bottom) {
    __m256i sum = _mm256_add_epi16(top, bottom);
    sum = _mm256_add_epi16(sum, _mm256_srli_epi64(sum, 32));
    return _mm256_shuffle_epi32(_mm256_srli_epi16(sum, 2), _MM_SHUFFLE(2, 2, 0, 0));
}

// U, V of four blocks: even 32-bit lanes U, odd ones V.
ODB_AVX2 __m256i chroma8(__m256i rb_top, __m256i ga_top, __m256i rb_bottom, __m256i ga_bottom) {
    const __m256i chroma_rb =
        _mm256_setr_epi16(-38, 112, 112, -18, -38, 112, 112, -18, -38, 112, 112, -18, -38, 112, 112, -18);
    const __m256i chroma_ga = _mm256_setr_epi16(-74, 0, -94, 0, -74, 0, -94, 0, -74, 0, -94, 0, -74, 0, -94, 0);
    // (t + 128) >> 8, then + 128, in one rounding constant.
    const __m256i chroma_round = _mm256_set1_epi32(128 + (128 << 8));
    __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(block_means(rb_top, rb_bottom), chroma_rb),
                                   _mm256_madd_epi16(block_means(ga_top, ga_bottom), chroma_ga));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, chroma_round), 8);
}

// Per 16 pixels of two rows: 32 luma bytes and 8 U, V pairs. Each pixel is
// a 32-bit lane 0xAABBGGRR; masking gives 16-bit [R, B] and [G, A] pairs, so
// one vpmaddwd per pair does a whole weighted sum exactly in 32 bits.
__attribute__((target("avx2"))) void pair_of_rows(const std::uint8_t* first_row, const std::uint8_t* second_row,
                                                  std::uint32_t groups, std::uint8_t* luma_first,
                                                  std::uint8_t* luma_second, std::uint8_t* chroma) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i luma_offset = _mm256_set1_epi8(16);
    // The packs work inside 128-bit halves; this puts the 4-byte groups in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

    for (std::uint32_t i = 0; i < groups; ++i) {
        const auto* top = reinterpret_cast<const __m256i*>(first_row + 64 * static_cast<std::size_t>(i));
        const auto* bottom = reinterpret_cast<const __m256i*>(second_row + 64 * static_cast<std::size_t>(i));
        __m256i top_a = _mm256_loadu_si256(top), top_b = _mm256_loadu_si256(top + 1);
        __m256i bottom_a = _mm256_loadu_si256(bottom), bottom_b = _mm256_loadu_si256(bottom + 1);

        __m256i rb_top_a = _mm256_and_si256(top_a, low_bytes);
        __m256i ga_top_a = _mm256_and_si256(_mm256_srli_epi32(top_a, 8), low_bytes);
        __m256i rb_top_b = _mm256_and_si256(top_b, low_bytes);
        __m256i ga_top_b = _mm256_and_si256(_mm256_srli_epi32(top_b, 8), low_bytes);
        __m256i rb_bottom_a = _mm256_and_si256(bottom_a, low_bytes);
        __m256i ga_bottom_a = _mm256_and_si256(_mm256_srli_epi32(bottom_a, 8), low_bytes);
        __m256i rb_bottom_b = _mm256_and_si256(bottom_b, low_bytes);
        __m256i ga_bottom_b = _mm256_and_si256(_mm256_srli_epi32(bottom_b, 8), low_bytes);

        __m256i luma_top = _mm256_packs_epi32(luma8(rb_top_a, ga_top_a), luma8(rb_top_b, ga_top_b));
        __m256i luma_bottom = _mm256_packs_epi32(luma8(rb_bottom_a, ga_bottom_a), luma8(rb_bottom_b, ga_bottom_b));
        __m256i luma = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma_top, luma_bottom), order);
        luma = _mm256_add_epi8(luma, luma_offset);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_first + 16 * static_cast<std::size_t>(i)),
                         _mm256_castsi256_si128(luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_second + 16 * static_cast<std::size_t>(i)),
                         _mm256_extracti128_si256(luma, 1));

        __m256i uv = _mm256_packs_epi32(chroma8(rb_top_a, ga_top_a, rb_bottom_a, ga_bottom_a),
                                        chroma8(rb_top_b, ga_top_b, rb_bottom_b, ga_bottom_b));
        uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv, uv), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + 16 * static_cast<std::size_t>(i)),
                         _mm256_castsi256_si128(uv));
    }
}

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
