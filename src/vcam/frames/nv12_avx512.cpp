// The 512-bit form of the NV12 conversion (AVX-512 BW with VNNI dot products
// and VBMI byte permutes). Like nv12_avx2.cpp the file is built without
// target flags: only this kernel carries them, and it runs only where
// avx512_available() says so.
//
// Per 64 pixels of a pair of rows it reads each input byte once and writes
// 64 luma bytes of each row and 64 chroma bytes with whole-register stores.
// Every weighted sum is one vpdpbusd whose start value holds the rounding and
// the offset, so that the wanted byte is byte 1 of its 32-bit lane; two-source
// byte permutes then gather those bytes in order, with no packs.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "vcam/frames/nv12.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi,avx2")

namespace odb::vcam {
namespace {

#define ODB_INLINE __attribute__((always_inline)) inline

struct Constants {
    __m512i sign;         // 0x80 in every byte
    __m512i luma_weights; // 66, 129, 25, 0 as unsigned bytes
    __m512i luma_start;   // 66R + 129G + 25B + 128 + (16 << 8) from the signed dot product
    __m512i pairs;        // each channel's two pixels side by side, per pixel pair
    __m512i ones;
    __m512i means;        // bits 2..9 of each 16-bit sum: the truncated mean
    __m512i u_weights, v_weights, chroma_start;
    __m512i byte_one;     // byte 1 of each 32-bit lane of two registers, twice over
    __m512i uv_gather;    // U and V of each block from the two dot products, in block order
};

// Three signed byte weights and a zero, as one 32-bit lane.
constexpr int signed_bytes(int r, int g, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint8_t>(r)) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(g)) << 8 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 16);
}

ODB_INLINE __m512i bytes_of(const std::uint8_t (&table)[64]) { return _mm512_loadu_si512(table); }

Constants constants() {
    alignas(64) std::uint8_t pairs[64], means[64], byte_one[64], uv_gather[64];
    for (int i = 0; i < 64; ++i) {
        // Within each 8 bytes (two pixels): R0 R1 G0 G1 B0 B1 A0 A1.
        static constexpr std::uint8_t pair_order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
        pairs[i] = static_cast<std::uint8_t>((i & ~7) + pair_order[i % 8]);
        means[i] = static_cast<std::uint8_t>(2 + 16 * (i % 4));
        // Bytes 0..31 and again 32..63: byte 1 of the lanes of the first
        // register (indices 0..63), then of the second (64..127).
        const int j = i % 32;
        byte_one[i] = static_cast<std::uint8_t>(j < 16 ? 4 * j + 1 : 64 + 4 * (j - 16) + 1);
        // Block k of 16 lies in lane 2k of the means (k < 8) or 2(k - 8) + 1;
        // U from the first register, V from the second.
        const int k = j / 2;
        const int lane = k < 8 ? 2 * k : 2 * (k - 8) + 1;
        uv_gather[i] = static_cast<std::uint8_t>((j % 2 == 0 ? 0 : 64) + 4 * lane + 1);
    }
    return {_mm512_set1_epi8(static_cast<char>(0x80)),
            _mm512_set1_epi32(25 << 16 | 129 << 8 | 66),
            // 66(R-128) + 129(G-128) + 25(B-128) + 220 x 128 lifts to the
            // unsigned sum; + 128 rounds, + 16 << 8 is the offset of Y.
            _mm512_set1_epi32(220 * 128 + 128 + (16 << 8)),
            bytes_of(pairs),
            _mm512_set1_epi8(1),
            bytes_of(means),
            _mm512_set1_epi32(signed_bytes(-38, -74, 112)),
            _mm512_set1_epi32(signed_bytes(112, -94, -18)),
            // (t + 128) >> 8, + 128, in byte 1: t + 32896 lies within 4336..61456.
            _mm512_set1_epi32(128 + (128 << 8)),
            bytes_of(byte_one),
            bytes_of(uv_gather)};
}

// The luma of 16 pixels, in byte 1 of each 32-bit lane (the sum stays below
// 65536, so bytes 2 and 3 are zero).
ODB_INLINE __m512i luma_lanes(const Constants& k, __m512i pixels) {
    return _mm512_dpbusd_epi32(k.luma_start, k.luma_weights, _mm512_xor_si512(pixels, k.sign));
}

// 64 luma bytes from the lanes of 64 pixels.
ODB_INLINE __m512i luma64(const Constants& k, __m512i p0, __m512i p1, __m512i p2, __m512i p3) {
    __m512i low = _mm512_permutex2var_epi8(luma_lanes(k, p0), k.byte_one, luma_lanes(k, p1));
    __m512i high = _mm512_permutex2var_epi8(luma_lanes(k, p2), k.byte_one, luma_lanes(k, p3));
    return _mm512_mask_blend_epi64(0xF0, low, high);
}

// 16-bit sums of R, G, B, A of the 8 blocks under 16 pixels of both rows,
// one block per 64 bits.
ODB_INLINE __m512i block_sums(const Constants& k, __m512i top, __m512i bottom) {
    return _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(top, k.pairs), k.ones),
                            _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, k.pairs), k.ones));
}

// 32 chroma bytes (U, V of 16 blocks) in bytes 0..31 and again in 32..63.
ODB_INLINE __m512i chroma16(const Constants& k, __m512i sums_a, __m512i sums_b) {
    // The means of a's blocks in the low 32 bits of each 64, b's in the high.
    __m512i means = _mm512_mask_multishift_epi64_epi8(
        _mm512_maskz_multishift_epi64_epi8(0x0F0F0F0F0F0F0F0Full, k.means, sums_a),
                                                      0xF0F0F0F0F0F0F0F0ull, k.means, sums_b);
    __m512i u = _mm512_dpbusd_epi32(k.chroma_start, means, k.u_weights);
    __m512i v = _mm512_dpbusd_epi32(k.chroma_start, means, k.v_weights);
    return _mm512_permutex2var_epi8(u, k.uv_gather, v);
}

// 64 pixels of two rows.
ODB_INLINE void sixty_four(const Constants& k, const std::uint8_t* first_row, const std::uint8_t* second_row,
                           std::uint8_t* luma_first, std::uint8_t* luma_second, std::uint8_t* chroma) {
    __m512i t0 = _mm512_loadu_si512(first_row), t1 = _mm512_loadu_si512(first_row + 64);
    __m512i t2 = _mm512_loadu_si512(first_row + 128), t3 = _mm512_loadu_si512(first_row + 192);
    __m512i b0 = _mm512_loadu_si512(second_row), b1 = _mm512_loadu_si512(second_row + 64);
    __m512i b2 = _mm512_loadu_si512(second_row + 128), b3 = _mm512_loadu_si512(second_row + 192);

    _mm512_storeu_si512(luma_first, luma64(k, t0, t1, t2, t3));
    _mm512_storeu_si512(luma_second, luma64(k, b0, b1, b2, b3));

    __m512i low = chroma16(k, block_sums(k, t0, b0), block_sums(k, t1, b1));
    __m512i high = chroma16(k, block_sums(k, t2, b2), block_sums(k, t3, b3));
    _mm512_storeu_si512(chroma, _mm512_mask_blend_epi64(0xF0, low, high));
}

// The last 1..63 pixels of a pair of rows, through masked loads and stores
// (masked-off bytes are neither read nor written).
ODB_INLINE void tail(const Constants& k, std::uint32_t count, const std::uint8_t* first_row,
                     const std::uint8_t* second_row, std::uint8_t* luma_first, std::uint8_t* luma_second,
                     std::uint8_t* chroma) {
    auto mask = [](std::uint32_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; };
    auto part = [&](std::uint32_t i) { return mask(4 * count > 64 * i ? 4 * count - 64 * i : 0); };
    __m512i t0 = _mm512_maskz_loadu_epi8(part(0), first_row), t1 = _mm512_maskz_loadu_epi8(part(1), first_row + 64);
    __m512i t2 = _mm512_maskz_loadu_epi8(part(2), first_row + 128);
    __m512i t3 = _mm512_maskz_loadu_epi8(part(3), first_row + 192);
    __m512i b0 = _mm512_maskz_loadu_epi8(part(0), second_row);
    __m512i b1 = _mm512_maskz_loadu_epi8(part(1), second_row + 64);
    __m512i b2 = _mm512_maskz_loadu_epi8(part(2), second_row + 128);
    __m512i b3 = _mm512_maskz_loadu_epi8(part(3), second_row + 192);

    _mm512_mask_storeu_epi8(luma_first, mask(count), luma64(k, t0, t1, t2, t3));
    _mm512_mask_storeu_epi8(luma_second, mask(count), luma64(k, b0, b1, b2, b3));

    __m512i low = chroma16(k, block_sums(k, t0, b0), block_sums(k, t1, b1));
    __m512i high = chroma16(k, block_sums(k, t2, b2), block_sums(k, t3, b3));
    _mm512_mask_storeu_epi8(chroma, mask(count & ~1u), _mm512_mask_blend_epi64(0xF0, low, high));
}

#undef ODB_INLINE

}  // namespace

void rgba_to_nv12_avx512(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const Constants k = constants();
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    for (std::uint32_t r = 0; r < height / 2; ++r) {
        const std::uint8_t* first = rgba + 2 * r * stride;
        const std::uint8_t* second = first + stride;
        std::uint8_t* luma_first = out + 2 * static_cast<std::size_t>(r) * width;
        std::uint8_t* luma_second = luma_first + width;
        std::uint8_t* chroma = out + pixels + static_cast<std::size_t>(r) * width;
        std::uint32_t x = 0;
        for (; x + 64 <= width; x += 64)
            sixty_four(k, first + 4 * static_cast<std::size_t>(x), second + 4 * static_cast<std::size_t>(x),
                       luma_first + x, luma_second + x, chroma + x);
        if (x < width)
            tail(k, width - x, first + 4 * static_cast<std::size_t>(x), second + 4 * static_cast<std::size_t>(x),
                 luma_first + x, luma_second + x, chroma + x);
        if (width % 2 != 0)
            chroma[width - 1] = 128;
    }
    if (height % 2 != 0)
        detail::nv12_columns_scalar(rgba + (height - 1) * stride, nullptr, width, 0,
                                    out + static_cast<std::size_t>(height - 1) * width, nullptr, nullptr);
    detail::nv12_chroma_tail(width, height, out);
}

}  // namespace odb::vcam

#pragma GCC pop_options
