#include "vcam/frames/ycbcr_nv12.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vcam/frames/image_decode.h"
#include "vcam/frames/nv12.h"

namespace odb::vcam {
namespace {

// A picture like a scene: smooth colour fields, a soft-edged disc and a
// little grain; with `strokes`, text-like strokes of saturated colour too.
std::vector<std::uint8_t> scene(std::uint32_t width, std::uint32_t height, unsigned seed, bool strokes = false) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> grain(-3, 3);
    std::vector<std::uint8_t> rgba(4ull * width * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &rgba[4ull * (y * width + x)];
            const double wave = std::sin(x / 23.0) * std::cos(y / 17.0);
            double r = 120 + 90 * wave, g = 255.0 * x / width, b = 255.0 * y / height;
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            const double disc = std::clamp((std::min(width, height) / 3.0 - std::sqrt(dx * dx + dy * dy)) / 4, 0.0, 1.0);
            r = r * (1 - disc) + 230 * disc;
            g = g * (1 - disc) + 40 * disc;
            b = b * (1 - disc) + 60 * disc;
            if (strokes && (y / 6) % 5 == 0 && (x / 3) % 4 != 0) {
                r = 20;
                g = 60;
                b = 240;
            }
            p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(r) + grain(random), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(g) + grain(random), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(b) + grain(random), 0, 255));
            p[3] = 255;
        }
    return rgba;
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                                 int sampling, int quality = 85) {
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(encoder, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA,
                          &jpeg, &size, sampling, quality, 0),
              0);
    std::vector<std::uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return out;
}

std::vector<std::uint8_t> nv12_of_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                       std::uint32_t height) {
    std::vector<std::uint8_t> out(nv12_size(width, height));
    rgba_to_nv12_scalar(rgba.data(), width, height, out.data());
    return out;
}

// The RGBA road: decode_jpeg, then the RGBA conversion.
std::vector<std::uint8_t> rgba_road(const std::vector<std::uint8_t>& jpeg, std::uint32_t width, std::uint32_t height) {
    auto picture = decode_jpeg(jpeg);
    EXPECT_TRUE(picture);
    return picture ? nv12_of_rgba(picture->rgba, width, height) : std::vector<std::uint8_t>{};
}

struct Difference {
    int luma_max = 0, chroma_max = 0;
    double luma_mean = 0, chroma_mean = 0;
};

Difference difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t pixels) {
    Difference d;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int delta = std::abs(a[i] - b[i]);
        if (i < pixels) {
            d.luma_max = std::max(d.luma_max, delta);
            d.luma_mean += delta;
        } else {
            d.chroma_max = std::max(d.chroma_max, delta);
            d.chroma_mean += delta;
        }
    }
    d.luma_mean /= static_cast<double>(pixels);
    d.chroma_mean /= static_cast<double>(a.size() - pixels);
    return d;
}

TEST(YcbcrToNv12, VectorFormGivesTheReferenceBytes) {
    std::mt19937 random(5);
    for (auto sampling : {ChromaSampling::half_both, ChromaSampling::half_width, ChromaSampling::full,
                          ChromaSampling::none}) {
        for (std::uint32_t width : {2u, 14u, 16u, 30u, 34u, 66u}) {
            const std::uint32_t height = 6;
            const std::size_t y_stride = width + 3;
            const std::uint32_t chroma_width = sampling == ChromaSampling::full ? width : width / 2;
            const std::uint32_t chroma_height = sampling == ChromaSampling::half_both ? height / 2 : height;
            const std::size_t chroma_stride = chroma_width + 5;
            std::vector<std::uint8_t> y(y_stride * height), cb(chroma_stride * chroma_height),
                cr(chroma_stride * chroma_height);
            for (auto* plane : {&y, &cb, &cr})
                for (auto& byte : *plane)
                    byte = static_cast<std::uint8_t>(random());
            YcbcrPlanes planes{.width = width, .height = height, .sampling = sampling, .y = y.data(),
                               .y_stride = y_stride, .chroma_stride = chroma_stride};
            if (sampling != ChromaSampling::none) {
                planes.cb = cb.data();
                planes.cr = cr.data();
            }
            // Guard bytes behind the output stay untouched.
            std::vector<std::uint8_t> vector_form(nv12_size(width, height) + 16, 0xA5), reference(vector_form);
            ycbcr_to_nv12(planes, vector_form.data());
            ycbcr_to_nv12_scalar(planes, reference.data());
            EXPECT_EQ(vector_form, reference) << "sampling " << static_cast<int>(sampling) << ", width " << width;
            EXPECT_TRUE(std::all_of(vector_form.end() - 16, vector_form.end(), [](auto b) { return b == 0xA5; }));
        }
    }
}

TEST(YcbcrToNv12, TheMapsEndWhereTheRgbaConversionEnds) {
    // Full-range black and white land where RGBA black and white do (16,
    // 235). The chroma extremes: 0 at 16; 255 at 239, half a step of
    // JPEG's short of pure red's 255.5, which RGBA red's 240 stands for.
    const std::uint8_t y[4] = {0, 255, 0, 255};
    const std::uint8_t cb[1] = {0}, cr[1] = {255};
    YcbcrPlanes planes{.width = 2, .height = 2, .sampling = ChromaSampling::half_both, .y = y, .y_stride = 2,
                       .cb = cb, .cr = cr, .chroma_stride = 1};
    std::uint8_t out[6] = {};
    ycbcr_to_nv12(planes, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 6), (std::vector<std::uint8_t>{16, 235, 16, 235, 16, 239}));
}

// The planar road against the RGBA road on the same JPEG. They differ by
// what the RGBA road adds: it upsamples chroma (a triangle filter) and
// averages it back, and rounds and clamps through RGB. On smooth pictures
// that is a step or two; grey has no chroma and agrees exactly. At sharp
// colour edges the RGBA road's blur moves chroma by tens of steps, so
// there both are held against the source's own NV12 (the picture before
// JPEG): the planar road must be no further from it.
struct RoadCase {
    int sampling;
    // The tolerance per sample on the smooth picture: the most chroma moves
    // where the disc's soft edge changes colour within a few pixels.
    int luma_max, chroma_max;
};

class PlanarRoad : public ::testing::TestWithParam<RoadCase> {
protected:
    // 184 rows: not a whole number of 16-row blocks, as 1080 is not.
    static constexpr std::uint32_t kWidth = 320, kHeight = 184;
    static constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

    std::vector<std::uint8_t> planar_road(const std::vector<std::uint8_t>& jpeg) {
        auto planes = decoder_.decode(jpeg, kWidth, kHeight);
        EXPECT_TRUE(planes);
        std::vector<std::uint8_t> out(nv12_size(kWidth, kHeight));
        if (planes)
            ycbcr_to_nv12(*planes, out.data());
        return out;
    }

    PlanarJpegDecoder decoder_;
};

TEST_P(PlanarRoad, AgreesWithTheRgbaRoadOnSmoothPictures) {
    const auto jpeg = encode(scene(kWidth, kHeight, 3), kWidth, kHeight, GetParam().sampling);
    const auto roads = difference(planar_road(jpeg), rgba_road(jpeg, kWidth, kHeight), kPixels);
    EXPECT_LE(roads.luma_max, GetParam().luma_max);
    EXPECT_LE(roads.chroma_max, GetParam().chroma_max);
    EXPECT_LE(roads.luma_mean, 0.2);
    EXPECT_LE(roads.chroma_mean, 0.5);
}

TEST_P(PlanarRoad, IsNoFurtherFromTheSourceAtSharpEdges) {
    const auto source = scene(kWidth, kHeight, 3, true);
    const auto jpeg = encode(source, kWidth, kHeight, GetParam().sampling);
    // A grey JPEG's source is its grey.
    const auto exact = nv12_of_rgba(GetParam().sampling == TJSAMP_GRAY ? decode_jpeg(jpeg)->rgba : source, kWidth,
                                    kHeight);
    const auto planar = difference(planar_road(jpeg), exact, kPixels);
    const auto through_rgba = difference(rgba_road(jpeg, kWidth, kHeight), exact, kPixels);
    EXPECT_LE(planar.luma_mean, through_rgba.luma_mean + 0.05);
    EXPECT_LE(planar.chroma_mean, through_rgba.chroma_mean + 0.05);
    EXPECT_LE(planar.luma_max, through_rgba.luma_max + 2);
    EXPECT_LE(planar.chroma_max, through_rgba.chroma_max + 2);
}

INSTANTIATE_TEST_SUITE_P(EachSampling, PlanarRoad,
                         ::testing::Values(RoadCase{TJSAMP_420, 2, 12}, RoadCase{TJSAMP_422, 2, 8},
                                           RoadCase{TJSAMP_444, 2, 3}, RoadCase{TJSAMP_GRAY, 0, 0}));

TEST(PlanarJpegDecoder, LeavesEveryOtherPictureToTheRgbaRoad) {
    const auto source = scene(64, 48, 4);
    PlanarJpegDecoder decoder;
    const auto jpeg = encode(source, 64, 48, TJSAMP_420);
    ASSERT_TRUE(decoder.decode(jpeg, 64, 48));
    // Not the camera's size: the RGBA road's rules for those apply.
    EXPECT_FALSE(decoder.decode(jpeg, 64, 46));
    EXPECT_FALSE(decoder.decode(jpeg, 66, 48));
    // Odd sizes.
    const auto odd = encode(scene(63, 47, 4), 63, 47, TJSAMP_420);
    EXPECT_FALSE(decoder.decode(odd, 63, 47));
    // Samplings the planar road does not take.
    EXPECT_FALSE(decoder.decode(encode(source, 64, 48, TJSAMP_440), 64, 48));
    EXPECT_FALSE(decoder.decode(encode(source, 64, 48, TJSAMP_411), 64, 48));
    // Not a JPEG, and one cut off in its header.
    EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>(1000, 7), 64, 48));
    EXPECT_FALSE(decoder.decode(std::span(jpeg).first(100), 64, 48));
    // And it goes on taking the ones it does.
    EXPECT_TRUE(decoder.decode(encode(source, 64, 48, TJSAMP_444), 64, 48));
}

}  // namespace
}  // namespace odb::vcam
