// The AVX2 form of the NV12 conversion. Built without -mavx2 (only these
// functions carry the target), so the rest of the program runs anywhere.
//
// The cost is in the shuffle unit, so the steps are chosen to need few
// shuffles: weighted sums come from vpmaddubsw / vpmaddwd, and the packs,
// which work inside 128-bit halves, are put in order once per 32 output
// bytes.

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
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i offset = _mm256_set1_epi16(220 * 128 + 128);
    __m256i sum_a = _mm256_madd_epi16(_mm256_maddubs_epi16(weights, _mm256_xor_si256(a, sign)), ones);
    __m256i sum_b = _mm256_madd_epi16(_mm256_maddubs_epi16(weights, _mm256_xor_si256(b, sign)), ones);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(sum_a, sum_b), offset), 8);
}

// Sums of the four 2 x 2 blocks under 8 pixels of both rows: 16-bit R, G,
// B, A per block, one block per 64 bits. A shuffle puts each channel's two
// pixels side by side, and vpmaddubsw by ones adds them.
ODB_AVX2 __m256i block_sums(__m256i top, __m256i bottom) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                           8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones));
}

// Three signed byte weights and a zero, as one 32-bit lane.
constexpr int signed_bytes(int r, int g, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint8_t>(r)) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(g)) << 8 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 16);
}

// U and V of 8 blocks (the sums of blocks 0-3 and 4-7) as 16-bit
// U0 U1 U4 U5 V0 V1 V4 V5 | U2 U3 U6 U7 V2 V3 V6 V7. The truncated means fit
// a byte, so vpmaddubsw weighs them (-38, -74, 112 and 112, -94, -18 fit
// signed bytes; no pair passes +-28560).
ODB_AVX2 __m256i chroma8(__m256i sums_a, __m256i sums_b) {
    const __m256i u_weights = _mm256_set1_epi32(signed_bytes(-38, -74, 112));
    const __m256i v_weights = _mm256_set1_epi32(signed_bytes(112, -94, -18));
    const __m256i ones = _mm256_set1_epi16(1);
    // (t + 128) >> 8, then + 128, in one rounding constant; t + 32896 lies
    // within 4336..61456, so unsigned 16-bit arithmetic holds it.
    const __m256i round = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
    __m256i means = _mm256_packus_epi16(_mm256_srli_epi16(sums_a, 2), _mm256_srli_epi16(sums_b, 2));
    __m256i u = _mm256_madd_epi16(_mm256_maddubs_epi16(means, u_weights), ones);
    __m256i v = _mm256_madd_epi16(_mm256_maddubs_epi16(means, v_weights), ones);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(u, v), round), 8);
}

struct Constants {
    __m256i luma_offset;
    __m256i order;     // the 4-byte groups of two in-half packs, in order
    __m256i uv_order;  // U0 U1 U4 U5 V0 V1 V4 V5 -> U0 V0 U1 V1 U4 V4 U5 V5 per 8 bytes
};

ODB_AVX2 Constants constants() {
    return {_mm256_set1_epi8(16), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7),
            _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9,
                             13, 10, 14, 11, 15)};
}

// 32 pixels of two rows: 32 luma bytes each and 16 U, V pairs.
ODB_AVX2 void thirty_two(const Constants& k, const std::uint8_t* first_row, const std::uint8_t* second_row,
                         std::uint8_t* luma_first, std::uint8_t* luma_second, std::uint8_t* chroma) {
    const auto* top = reinterpret_cast<const __m256i*>(first_row);
    const auto* bottom = reinterpret_cast<const __m256i*>(second_row);
    __m256i t0 = _mm256_loadu_si256(top), t1 = _mm256_loadu_si256(top + 1);
    __m256i t2 = _mm256_loadu_si256(top + 2), t3 = _mm256_loadu_si256(top + 3);
    __m256i b0 = _mm256_loadu_si256(bottom), b1 = _mm256_loadu_si256(bottom + 1);
    __m256i b2 = _mm256_loadu_si256(bottom + 2), b3 = _mm256_loadu_si256(bottom + 3);

    __m256i luma = _mm256_packus_epi16(luma16(t0, t1), luma16(t2, t3));
    luma = _mm256_add_epi8(_mm256_permutevar8x32_epi32(luma, k.order), k.luma_offset);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma_first), luma);
    luma = _mm256_packus_epi16(luma16(b0, b1), luma16(b2, b3));
    luma = _mm256_add_epi8(_mm256_permutevar8x32_epi32(luma, k.order), k.luma_offset);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma_second), luma);

    __m256i uv = _mm256_packus_epi16(chroma8(block_sums(t0, b0), block_sums(t1, b1)),
                                     chroma8(block_sums(t2, b2), block_sums(t3, b3)));
    uv = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(uv, k.uv_order), k.order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma), uv);
}

// 16 pixels of two rows: 16 luma bytes each and 8 U, V pairs.
ODB_AVX2 void sixteen(const Constants& k, const std::uint8_t* first_row, const std::uint8_t* second_row,
                      std::uint8_t* luma_first, std::uint8_t* luma_second, std::uint8_t* chroma) {
    const auto* top = reinterpret_cast<const __m256i*>(first_row);
    const auto* bottom = reinterpret_cast<const __m256i*>(second_row);
    __m256i t0 = _mm256_loadu_si256(top), t1 = _mm256_loadu_si256(top + 1);
    __m256i b0 = _mm256_loadu_si256(bottom), b1 = _mm256_loadu_si256(bottom + 1);

    __m256i luma = _mm256_packus_epi16(luma16(t0, t1), luma16(b0, b1));
    luma = _mm256_add_epi8(_mm256_permutevar8x32_epi32(luma, k.order), k.luma_offset);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_first), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_second), _mm256_extracti128_si256(luma, 1));

    __m256i uv = chroma8(block_sums(t0, b0), block_sums(t1, b1));
    uv = _mm256_shuffle_epi8(_mm256_packus_epi16(uv, uv), k.uv_order);
    uv = _mm256_permutevar8x32_epi32(uv, k.order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma), _mm256_castsi256_si128(uv));
}

// The columns [0, returned) of one pair of rows; the rest is left to the
// scalar form.
__attribute__((target("avx2"))) std::uint32_t pair_of_rows(const std::uint8_t* first_row,
                                                           const std::uint8_t* second_row, std::uint32_t width,
                                                           std::uint8_t* luma_first, std::uint8_t* luma_second,
                                                           std::uint8_t* chroma) {
    const Constants k = constants();
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32)
        thirty_two(k, first_row + 4 * static_cast<std::size_t>(x), second_row + 4 * static_cast<std::size_t>(x),
                   luma_first + x, luma_second + x, chroma + x);
    if (x + 16 <= width) {
        sixteen(k, first_row + 4 * static_cast<std::size_t>(x), second_row + 4 * static_cast<std::size_t>(x),
                luma_first + x, luma_second + x, chroma + x);
        x += 16;
    }
    return x;
}

#undef ODB_AVX2

}  // namespace

void rgba_to_nv12_avx2(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    for (std::uint32_t r = 0; r < height / 2; ++r) {
        const std::uint8_t* first = rgba + 2 * r * stride;
        std::uint8_t* luma_first = out + 2 * static_cast<std::size_t>(r) * width;
        std::uint8_t* luma_second = luma_first + width;
        std::uint8_t* chroma = out + pixels + static_cast<std::size_t>(r) * width;
        std::uint32_t done = pair_of_rows(first, first + stride, width, luma_first, luma_second, chroma);
        detail::nv12_columns_scalar(first, first + stride, width, done, luma_first, luma_second, chroma);
    }
    if (height % 2 != 0)
        detail::nv12_columns_scalar(rgba + (height - 1) * stride, nullptr, width, 0,
                                    out + static_cast<std::size_t>(height - 1) * width, nullptr, nullptr);
    detail::nv12_chroma_tail(width, height, out);
}

}  // namespace odb::vcam
