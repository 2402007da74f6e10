/*
 * Checks the RGBA-to-NV12 converters: the scalar form, the dispatching rgba_to_nv12 and each AVX2,
 * AVX-VNNI or AVX-512 form the processor reports. Every conversion goes through convert. It gives
 * the converter nv12_size bytes plus 64 guard bytes and fails the test if a guard byte changes.
 * Uniform colours are held against fixed Y, U and V values, and one 2 x 2 block against the
 * integer formulas. The vector forms are compared byte for byte with the scalar form on a full
 * frame, on random small sizes and on every row remainder.
 */
#include "vcam/frames/nv12.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace odb::vcam {
namespace {

using Converter = void (*)(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t*);

// Alpha takes the low byte of each pixel's byte offset, so it differs from pixel to pixel while
// the expected Y, U and V stay fixed.
std::vector<std::uint8_t> uniform(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                  std::uint8_t b) {
    // The cast makes the product a size_t, so 4 * width * height cannot wrap in 32-bit arithmetic.
    std::vector<std::uint8_t> rgba(4 * static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = static_cast<std::uint8_t>(i);  // alpha is ignored
    }
    return rgba;
}

// Every byte, alpha included, comes from the caller's generator, so a fixed seed gives the same
// picture on each run, and later calls continue the same sequence.
std::vector<std::uint8_t> random_picture(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
    std::vector<std::uint8_t> rgba(4 * static_cast<std::size_t>(width) * height);
    for (auto& byte : rgba)
        byte = static_cast<std::uint8_t>(random());
    return rgba;
}

// The output of one form with guard bytes behind it, which must stay untouched.
std::vector<std::uint8_t> convert(Converter form, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                  std::uint32_t height) {
    constexpr std::size_t kGuard = 64;
    // The slot starts filled with 0xA5 as well, so a byte the converter never writes keeps that
    // value in the returned result.
    std::vector<std::uint8_t> out(nv12_size(width, height) + kGuard, 0xA5);
    form(rgba.data(), width, height, out.data());
    // EXPECT, not ASSERT: an overrun is reported, but the output is still returned for the
    // caller's own checks.
    for (std::size_t i = out.size() - kGuard; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "written past the slot at " << width << "x" << height;
    // Dropping the guard leaves exactly nv12_size bytes, so outputs of different forms compare
    // equal as whole vectors.
    out.resize(out.size() - kGuard);
    return out;
}

// The scalar and dispatching forms are always listed. Each vector form is added only when its
// check passes, so a processor without them tests just the first two.
std::vector<Converter> forms() {
    std::vector<Converter> list{rgba_to_nv12_scalar, rgba_to_nv12};
    if (avx2_available())
        list.push_back(rgba_to_nv12_avx2);
    if (avx_vnni_available())
        list.push_back(rgba_to_nv12_avx_vnni);
    if (avx512_available())
        list.push_back(rgba_to_nv12_avx512);
    return list;
}

// The vector forms this processor runs.
std::vector<std::pair<const char*, Converter>> vector_forms() {
    // Each form is paired with its name so a mismatch message says which one failed. The list is
    // empty when none of the three is available, and the tests below then skip.
    std::vector<std::pair<const char*, Converter>> list;
    if (avx2_available())
        list.emplace_back("avx2", rgba_to_nv12_avx2);
    if (avx_vnni_available())
        list.emplace_back("avx-vnni", rgba_to_nv12_avx_vnni);
    if (avx512_available())
        list.emplace_back("avx-512", rgba_to_nv12_avx512);
    return list;
}

// 2 x 2 runs the scalar columns only; 32 x 4 runs the vector loop too.
TEST(Nv12Test, UniformColoursGiveTheirKnownValues) {
    struct Case {
        std::uint8_t r, g, b, y, u, v;
    };
    // Limited-range values from the formulas used in the next test. For red: Y = ((66*255 + 128)
    // >> 8) + 16 = 66 + 16 = 82, U = ((-38*255 + 128) >> 8) + 128 = -38 + 128 = 90, V = ((112*255
    // + 128) >> 8) + 128 = 240.
    const Case cases[] = {
        {255, 0, 0, 82, 90, 240},
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {0, 255, 0, 144, 54, 34},
        {0, 0, 255, 41, 240, 110},
    };
    // 48 x 2 adds a width that is not a multiple of 32.
    for (auto form : forms())
        for (auto [width, height] : {std::pair{2u, 2u}, std::pair{32u, 4u}, std::pair{48u, 2u}})
            for (const auto& c : cases) {
                auto out = convert(form, uniform(width, height, c.r, c.g, c.b), width, height);
                const std::size_t pixels = static_cast<std::size_t>(width) * height;
                // The first width*height bytes are the luma plane, and each must equal the
                // colour's Y.
                for (std::size_t i = 0; i < pixels; ++i)
                    ASSERT_EQ(out[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " at " << i;
                // The rest is interleaved U,V pairs. With even sizes every pair lies over a full
                // block, so each must match.
                for (std::size_t i = pixels; i < out.size(); i += 2) {
                    ASSERT_EQ(out[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
                    ASSERT_EQ(out[i + 1], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
                }
            }
}

TEST(Nv12Test, BlockMeansTruncateAndRowsStayApart) {
    // One 2 x 2 block: R values 1, 2, 3, 5 average to 2 (11 >> 2).
    std::vector<std::uint8_t> rgba = {1, 10, 200, 0, 2, 20, 200, 0, 3, 30, 200, 0, 5, 40, 201, 0};
    auto out = convert(rgba_to_nv12_scalar, rgba, 2, 2);
    // Means truncate: G is (10+20+30+40) >> 2 = 25, and B is (200+200+200+201) >> 2 = 801 >> 2 =
    // 200.
    int r = 2, g = 25, b = 200;
    // out[4] and out[5] are the only U,V pair, after the four luma bytes.
    EXPECT_EQ(out[4], ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    EXPECT_EQ(out[5], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    // out[0] and out[3] are the top-left and bottom-right luma. Each comes from its own pixel
    // alone, so no other row leaks into it.
    EXPECT_EQ(out[0], ((66 * 1 + 129 * 10 + 25 * 200 + 128) >> 8) + 16);
    EXPECT_EQ(out[3], ((66 * 5 + 129 * 40 + 25 * 201 + 128) >> 8) + 16);
}

TEST(Nv12Test, VectorFormsMatchTheScalarFormOnAFullFrame) {
    if (vector_forms().empty())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 random(7);
    // 1920 x 1080 is a full-size frame of 540 chroma rows.
    auto rgba = random_picture(1920, 1080, random);
    auto extremes = rgba;
    // The extremes of every channel, where a saturating or signed step would show.
    for (std::size_t i = 0; i < extremes.size(); ++i)
        extremes[i] = (i / 4 + i / 7680) % 3 == 0 ? 255 : (i % 5 == 0 ? 0 : extremes[i]);
    for (const auto& picture : {rgba, extremes}) {
        // The scalar result is computed once per picture, and each vector form's whole output is
        // compared with it.
        auto expected = convert(rgba_to_nv12_scalar, picture, 1920, 1080);
        for (auto [name, form] : vector_forms())
            EXPECT_EQ(convert(form, picture, 1920, 1080), expected) << name;
    }
}

TEST(Nv12Test, VectorFormsMatchTheScalarFormOnRandomSmallSizes) {
    if (vector_forms().empty())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 random(11);
    // 400 random sizes of 1 to 70 columns by 1 to 9 rows cover odd widths, odd heights and widths
    // shorter than one vector step.
    for (int i = 0; i < 400; ++i) {
        std::uint32_t width = 1 + random() % 70;
        std::uint32_t height = 1 + random() % 9;
        auto rgba = random_picture(width, height, random);
        auto expected = convert(rgba_to_nv12_scalar, rgba, width, height);
        for (auto [name, form] : vector_forms())
            ASSERT_EQ(convert(form, rgba, width, height), expected) << name << " " << width << "x" << height;
    }
}

// Every remainder a row can leave after the widest vector steps (64, 32
// and 16 pixels), odd heights included.
TEST(Nv12Test, VectorFormsMatchTheScalarFormForEveryRowRemainder) {
    if (vector_forms().empty())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 random(13);
    // Widths 64 to 191 go through each remainder 0 to 63 after the 64-pixel steps twice.
    for (std::uint32_t width = 64; width < 192; ++width) {
        // Heights cycle with the width: 64 gives 1, 65 gives 2, 66 gives 3, 67 gives 4, so odd
        // heights fall on many remainders.
        std::uint32_t height = 1 + width % 4;
        auto rgba = random_picture(width, height, random);
        auto expected = convert(rgba_to_nv12_scalar, rgba, width, height);
        for (auto [name, form] : vector_forms())
            ASSERT_EQ(convert(form, rgba, width, height), expected) << name << " " << width << "x" << height;
    }
}

TEST(Nv12Test, OddSizesFillChromaWithoutABlockWithGrey) {
    for (auto form : forms()) {
        // 3 x 3: one block, its row's third chroma byte and the slot's last
        // byte have no block under them.
        auto out = convert(form, uniform(3, 3, 255, 0, 0), 3, 3);
        // Of the 13 bytes, the first 9 are luma. Bytes 9 and 10 carry the one block's red U and V,
        // and the two bytes without a block are 128.
        ASSERT_EQ(out.size(), 13u);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 9, out.end()), (std::vector<std::uint8_t>{90, 240, 128, 128}));
        // A 1 x 1 frame has no 2 x 2 block, and its slot is a single byte: white's Y of 235.
        auto single = convert(form, uniform(1, 1, 255, 255, 255), 1, 1);
        EXPECT_EQ(single, (std::vector<std::uint8_t>{235}));
    }
}

}  // namespace
}  // namespace odb::vcam
