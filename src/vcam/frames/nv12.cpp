/*
 * Converts RGBA to NV12 one pixel at a time and picks, once per process, the widest vector form
 * the processor supports. The scalar converter walks pairs of rows, writing two luma rows and one
 * interleaved chroma row per pair through nv12_columns_scalar, converts a last odd row to luma
 * only, and then sets any chroma bytes no pair wrote to 128. The 512-bit form reuses the same two
 * helpers for those edge cases.
 */
#include "vcam/frames/nv12.h"

#include <cstring>

namespace odb::vcam {
namespace {

inline std::uint8_t luma(const std::uint8_t* pixel) {
    int r = pixel[0], g = pixel[1], b = pixel[2];
    // White (255, 255, 255) gives (220 x 255 + 128) >> 8 = 219, plus 16 = 235; black gives 16.
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

}  // namespace

namespace detail {

void nv12_columns_scalar(const std::uint8_t* first_row, const std::uint8_t* second_row, std::uint32_t width,
                         std::uint32_t first_column, std::uint8_t* luma_first, std::uint8_t* luma_second,
                         std::uint8_t* chroma) {
    for (std::uint32_t x = first_column; x < width; ++x)
        luma_first[x] = luma(first_row + 4 * static_cast<std::size_t>(x));
    if (!second_row)
        return;
    for (std::uint32_t x = first_column; x < width; ++x)
        luma_second[x] = luma(second_row + 4 * static_cast<std::size_t>(x));
    // Chroma pair c covers pixels 2c and 2c + 1 of both rows, 8 RGBA bytes per block, which is why
    // first_column must be even. Means truncate: R values 10, 11, 12, 12 give 45 >> 2 = 11.
    for (std::uint32_t c = first_column / 2; c < width / 2; ++c) {
        const std::uint8_t* a = first_row + 8 * static_cast<std::size_t>(c);
        const std::uint8_t* b = second_row + 8 * static_cast<std::size_t>(c);
        int r = (a[0] + a[4] + b[0] + b[4]) >> 2;
        int g = (a[1] + a[5] + b[1] + b[5]) >> 2;
        int bl = (a[2] + a[6] + b[2] + b[6]) >> 2;
        chroma[2 * c] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
        chroma[2 * c + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
    }
    // With an odd width the last pixel has no partner, so the last byte of the chroma row is set
    // to neutral 128.
    if (width % 2 != 0)
        chroma[width - 1] = 128;
}

void nv12_chroma_tail(std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    // start is where the whole chroma rows end: for 5 x 3 that is 15 luma bytes plus one chroma
    // row of 5, 20, while nv12_size is 22, so bytes 20 and 21 become 128. For an even height start
    // equals end and nothing is written.
    const std::uint64_t start = static_cast<std::uint64_t>(width) * height + static_cast<std::uint64_t>(height / 2) * width;
    const std::uint64_t end = nv12_size(width, height);
    if (end > start)
        std::memset(out + start, 128, end - start);
}

}  // namespace detail

void rgba_to_nv12_scalar(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    for (std::uint32_t r = 0; r < height / 2; ++r) {
        const std::uint8_t* first = rgba + 2 * r * stride;
        detail::nv12_columns_scalar(first, first + stride, width, 0, out + 2 * static_cast<std::size_t>(r) * width,
                                    out + (2 * static_cast<std::size_t>(r) + 1) * width,
                                    out + pixels + static_cast<std::size_t>(r) * width);
    }
    // A null second row makes nv12_columns_scalar stop after the luma, so no chroma is written for
    // the odd row.
    if (height % 2 != 0)
        detail::nv12_columns_scalar(rgba + (height - 1) * stride, nullptr, width, 0,
                                    out + static_cast<std::size_t>(height - 1) * width, nullptr, nullptr);
    detail::nv12_chroma_tail(width, height, out);
}

bool avx2_available() {
    // The function-local static runs the processor query once, on the first call, with thread-safe
    // initialisation.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

bool avx_vnni_available() {
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
    return available;
}

bool avx512_available() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available;
}

const char* nv12_form_name() {
    return avx512_available() ? "avx-512" : avx_vnni_available() ? "avx-vnni" : avx2_available() ? "avx2" : "scalar";
}

void rgba_to_nv12(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    // Tried from the widest form down, in the same order nv12_form_name reports, so the name
    // always matches the form run.
    if (avx512_available())
        rgba_to_nv12_avx512(rgba, width, height, out);
    else if (avx_vnni_available())
        rgba_to_nv12_avx_vnni(rgba, width, height, out);
    else if (avx2_available())
        rgba_to_nv12_avx2(rgba, width, height, out);
    else
        rgba_to_nv12_scalar(rgba, width, height, out);
}

}  // namespace odb::vcam
