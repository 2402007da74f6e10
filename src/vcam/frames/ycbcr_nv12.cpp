#include "vcam/frames/ycbcr_nv12.h"

#include <emmintrin.h>

#include <cstring>

namespace odb::vcam {
namespace {

inline std::uint8_t map_luma(unsigned y) { return static_cast<std::uint8_t>(((220 * y + 128) >> 8) + 16); }
inline std::uint8_t map_chroma(int c) { return static_cast<std::uint8_t>(((224 * (c - 128) + 128) >> 8) + 128); }

// The chroma sample of block (row r, column c) at the plane's own resolution.
inline int block_chroma(const std::uint8_t* plane, std::size_t stride, ChromaSampling sampling, std::uint32_t r,
                        std::uint32_t c) {
    switch (sampling) {
    case ChromaSampling::half_both: return plane[r * stride + c];
    case ChromaSampling::half_width: return (plane[2 * r * stride + c] + plane[(2 * r + 1) * stride + c] + 1) >> 1;
    case ChromaSampling::full: {
        const std::uint8_t* a = plane + 2 * r * stride + 2 * c;
        const std::uint8_t* b = a + stride;
        return (a[0] + a[1] + b[0] + b[1] + 2) >> 2;
    }
    case ChromaSampling::none: break;
    }
    return 128;
}

// Eight 16-bit samples 0..255 through the maps.
inline __m128i map_luma16(__m128i v) {
    // 220 x 255 + 128 fits an unsigned 16-bit lane.
    v = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(220)), _mm_set1_epi16(128)), 8);
    return _mm_add_epi16(v, _mm_set1_epi16(16));
}
inline __m128i map_chroma16(__m128i v) {
    v = _mm_mullo_epi16(_mm_sub_epi16(v, _mm_set1_epi16(128)), _mm_set1_epi16(224));
    v = _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(128)), 8);
    return _mm_add_epi16(v, _mm_set1_epi16(128));
}

void luma_row(const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        const __m128i low = map_luma16(_mm_unpacklo_epi8(v, zero));
        const __m128i high = map_luma16(_mm_unpackhi_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
    }
    for (; x < width; ++x)
        out[x] = map_luma(in[x]);
}

// Eight mapped Cb and eight mapped Cr (16-bit lanes) as eight U, V pairs.
inline void store_pairs(std::uint8_t* out, __m128i cb, __m128i cr) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(map_chroma16(cb), _mm_slli_epi16(map_chroma16(cr), 8)));
}

// Eight block samples (16-bit lanes) of one plane, from block column c on.
inline __m128i blocks8(const std::uint8_t* plane, std::size_t stride, ChromaSampling sampling, std::uint32_t r,
                       std::uint32_t c) {
    const __m128i zero = _mm_setzero_si128();
    switch (sampling) {
    case ChromaSampling::half_both:
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + r * stride + c)), zero);
    case ChromaSampling::half_width: {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + 2 * r * stride + c));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + (2 * r + 1) * stride + c));
        return _mm_unpacklo_epi8(_mm_avg_epu8(a, b), zero);
    }
    case ChromaSampling::full: {
        const __m128i low_byte = _mm_set1_epi16(0x00FF);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + 2 * r * stride + 2 * c));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + (2 * r + 1) * stride + 2 * c));
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, low_byte), _mm_srli_epi16(a, 8)),
                                          _mm_add_epi16(_mm_and_si128(b, low_byte), _mm_srli_epi16(b, 8)));
        return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
    }
    case ChromaSampling::none: break;
    }
    return _mm_set1_epi16(128);
}

void chroma_row(const YcbcrPlanes& planes, std::uint32_t r, std::uint8_t* out) {
    const std::uint32_t blocks = planes.width / 2;
    std::uint32_t c = 0;
    for (; c + 8 <= blocks; c += 8)
        store_pairs(out + 2 * c, blocks8(planes.cb, planes.chroma_stride, planes.sampling, r, c),
                    blocks8(planes.cr, planes.chroma_stride, planes.sampling, r, c));
    for (; c < blocks; ++c) {
        out[2 * c] = map_chroma(block_chroma(planes.cb, planes.chroma_stride, planes.sampling, r, c));
        out[2 * c + 1] = map_chroma(block_chroma(planes.cr, planes.chroma_stride, planes.sampling, r, c));
    }
}

}  // namespace

void ycbcr_to_nv12_scalar(const YcbcrPlanes& planes, std::uint8_t* out) {
    const std::size_t pixels = static_cast<std::size_t>(planes.width) * planes.height;
    for (std::uint32_t row = 0; row < planes.height; ++row)
        for (std::uint32_t x = 0; x < planes.width; ++x)
            out[static_cast<std::size_t>(row) * planes.width + x] = map_luma(planes.y[row * planes.y_stride + x]);
    std::uint8_t* chroma = out + pixels;
    for (std::uint32_t r = 0; r < planes.height / 2; ++r)
        for (std::uint32_t c = 0; c < planes.width / 2; ++c) {
            std::uint8_t* pair = chroma + static_cast<std::size_t>(r) * planes.width + 2 * c;
            if (planes.sampling == ChromaSampling::none) {
                pair[0] = pair[1] = 128;
                continue;
            }
            pair[0] = map_chroma(block_chroma(planes.cb, planes.chroma_stride, planes.sampling, r, c));
            pair[1] = map_chroma(block_chroma(planes.cr, planes.chroma_stride, planes.sampling, r, c));
        }
}

void ycbcr_to_nv12(const YcbcrPlanes& planes, std::uint8_t* out) {
    const std::size_t pixels = static_cast<std::size_t>(planes.width) * planes.height;
    for (std::uint32_t row = 0; row < planes.height; ++row)
        luma_row(planes.y + row * planes.y_stride, planes.width, out + static_cast<std::size_t>(row) * planes.width);
    std::uint8_t* chroma = out + pixels;
    if (planes.sampling == ChromaSampling::none) {
        std::memset(chroma, 128, pixels / 2);
        return;
    }
    for (std::uint32_t r = 0; r < planes.height / 2; ++r)
        chroma_row(planes, r, chroma + static_cast<std::size_t>(r) * planes.width);
}

}  // namespace odb::vcam
