// The road of one frame through the program, on one core: the bridge body of
// send_virtual_frame for a 1920x1080 JPEG of about 300 KB (a megabyte of
// JSON text), checked as the shell checks it, split and read, decoded and
// converted into the mapped frame file. Goal: at most 10 ms.
//   taskset -c 6 build/bench/frame_road_bench --benchmark_repetitions=20
//       --benchmark_report_aggregates_only=true

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/arguments.h"
#include "bench_support.h"
#include "core/json_scan.h"
#include "core/log.h"
#include "vcam/frames/frame_processor.h"
#include "vcam/frames/frame_cells.h"
#include "vcam/scenes/frame_data.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/image_decode.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kTargetJpegBytes = 300'000;

// A scene-like picture (smooth shapes with a little grain) at the quality
// the interface uses, grain raised until the JPEG is about 300 KB.
std::vector<std::uint8_t> scene_jpeg() {
    std::vector<std::uint8_t> rgba(4ull * kWidth * kHeight);
    std::vector<std::uint8_t> best;
    for (int grain = 2; grain <= 64; grain += 2) {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> noise(-grain, grain);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                auto* p = &rgba[4ull * (y * kWidth + x)];
                const double wave = std::sin(x / 97.0) * std::cos(y / 61.0);
                p[0] = static_cast<std::uint8_t>(std::clamp(int(120 + 100 * wave) + noise(random), 0, 255));
                p[1] = static_cast<std::uint8_t>(std::clamp(int(x * 255 / kWidth) + noise(random), 0, 255));
                p[2] = static_cast<std::uint8_t>(std::clamp(int(y * 255 / kHeight) + noise(random), 0, 255));
                p[3] = 255;
            }
        tjhandle encoder = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjCompress2(encoder, rgba.data(), kWidth, 0, kHeight, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 85, 0);
        best.assign(jpeg, jpeg + size);
        tjFree(jpeg);
        tjDestroy(encoder);
        if (best.size() >= kTargetJpegBytes)
            break;
    }
    return best;
}

// The arguments object the page posts.
std::string bridge_body(const std::vector<std::uint8_t>& jpeg) {
    std::string body = R"({"outputId":"14057b7e-f767-414f-9405-54541923c0e2","frameData":[)";
    for (std::size_t i = 0; i < jpeg.size(); ++i) {
        if (i)
            body += ',';
        body += std::to_string(jpeg[i]);
    }
    body += fmt::format(R"(],"width":{},"height":{}}})", kWidth, kHeight);
    return body;
}

using odb::bench::BenchFolder;
using odb::bench::fastest;

// The bridge body to the frame file, end to end.
void BM_FrameRoad1080pJpeg(benchmark::State& state) {
    odb::log::set_console_output(false);
    BenchFolder folder("odb-frame-road-bench");
    auto writer = odb::bench::open_frame_file(state, folder, kWidth, kHeight);
    if (!writer)
        return;
    odb::vcam::FrameWriterCell cell(std::move(*writer));
    odb::vcam::PlanarJpegDecoder planar_jpeg;
    const auto jpeg = scene_jpeg();
    const auto body = bridge_body(jpeg);
    for (auto _ : state) {
        if (odb::json_scan::kind_of(body) != odb::json_scan::Kind::object) {
            state.SkipWithError("the body is not one object");
            return;
        }
        odb::app::Arguments args(body, "send_virtual_frame");
        auto split = odb::vcam::split_frame_arguments(args.text());
        odb::app::Arguments keys(split->others, args.command());
        auto id = keys.get<std::string>("outputId");
        auto frame = odb::vcam::read_frame_data(args, split);
        if (!id || !frame || !keys.get<std::uint32_t>("width") || !keys.get<std::uint32_t>("height")) {
            state.SkipWithError("the arguments do not read");
            return;
        }
        // The frame thread's turn.
        odb::vcam::process_frame_buffer(cell, *frame, planar_jpeg);
        benchmark::ClobberMemory();
    }
    state.SetLabel(fmt::format("JPEG {} bytes, body {} bytes", jpeg.size(), body.size()));
}
BENCHMARK(BM_FrameRoad1080pJpeg)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The parts alone: the shell's check, the split and read.
void BM_FrameRoadRead(benchmark::State& state) {
    const auto body = bridge_body(scene_jpeg());
    for (auto _ : state) {
        benchmark::DoNotOptimize(odb::json_scan::kind_of(body));
        odb::app::Arguments args(body, "send_virtual_frame");
        auto split = odb::vcam::split_frame_arguments(args.text());
        auto frame = odb::vcam::read_frame_data(args, split);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_FrameRoadRead)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The JPEG into the frame file: straight from its planes, and through
// RGBA as PNGs and other sizes go.
void BM_FrameRoadPlanarJpeg(benchmark::State& state) {
    odb::log::set_console_output(false);
    BenchFolder folder("odb-frame-road-bench");
    auto writer = odb::bench::open_frame_file(state, folder, kWidth, kHeight);
    if (!writer)
        return;
    odb::vcam::PlanarJpegDecoder planar_jpeg;
    const auto jpeg = scene_jpeg();
    for (auto _ : state) {
        auto planes = planar_jpeg.decode(jpeg, kWidth, kHeight);
        if (!planes || !odb::vcam::push_ycbcr_frame(*writer, *planes)) {
            state.SkipWithError("the planar road refused the picture");
            return;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameRoadPlanarJpeg)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_FrameRoadRgbaJpeg(benchmark::State& state) {
    odb::log::set_console_output(false);
    BenchFolder folder("odb-frame-road-bench");
    auto writer = odb::bench::open_frame_file(state, folder, kWidth, kHeight);
    if (!writer)
        return;
    const auto jpeg = scene_jpeg();
    for (auto _ : state) {
        auto picture = odb::vcam::decode_jpeg(jpeg);
        if (!picture) {
            state.SkipWithError(picture.error().message().c_str());
            return;
        }
        odb::vcam::push_frame(*writer, picture->rgba);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameRoadRgbaJpeg)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
