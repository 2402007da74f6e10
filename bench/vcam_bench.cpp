// push_frame against a plain copy of its input, side by side in one run:
//   build/bench/vcam_bench --benchmark_filter=1080p --benchmark_repetitions=20
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The two must stay close: the conversion is meant to run at memory speed.

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/log.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/nv12.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kInputBytes = 4ull * kWidth * kHeight;  // 8,294,400

std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> rgba(kInputBytes);
    std::mt19937 random(1);
    for (auto& byte : rgba)
        byte = static_cast<std::uint8_t>(random());
    return rgba;
}

using odb::bench::BenchFolder;
using odb::bench::fastest;

// push_frame of one 1920 x 1080 RGBA picture into a mapped frame file.
void BM_PushFrame1080p(benchmark::State& state) {
    odb::log::set_console_output(false);
    BenchFolder folder("odb-vcam-bench");
    auto writer = odb::bench::open_frame_file(state, folder, kWidth, kHeight);
    if (!writer)
        return;
    auto rgba = picture();
    for (auto _ : state) {
        odb::vcam::push_frame(*writer, rgba);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
    state.SetLabel(odb::vcam::nv12_form_name());
}
BENCHMARK(BM_PushFrame1080p)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// memcpy of the same 8,294,400 input bytes into a buffer of that size.
void BM_CopyInput1080p(benchmark::State& state) {
    auto rgba = picture();
    std::vector<std::uint8_t> target(kInputBytes, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), rgba.data(), kInputBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}
BENCHMARK(BM_CopyInput1080p)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// One vector form alone, without the file (push_frame takes the widest the
// processor has).
void convert_form(benchmark::State& state, bool available,
                  void (*form)(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t*)) {
    if (!available) {
        state.SkipWithError("not on this processor");
        return;
    }
    auto rgba = picture();
    std::vector<std::uint8_t> out(odb::vcam::nv12_size(kWidth, kHeight));
    for (auto _ : state) {
        form(rgba.data(), kWidth, kHeight, out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}

void BM_Avx2Convert1080p(benchmark::State& state) {
    convert_form(state, odb::vcam::avx2_available(), odb::vcam::rgba_to_nv12_avx2);
}
BENCHMARK(BM_Avx2Convert1080p)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_AvxVnniConvert1080p(benchmark::State& state) {
    convert_form(state, odb::vcam::avx_vnni_available(), odb::vcam::rgba_to_nv12_avx_vnni);
}
BENCHMARK(BM_AvxVnniConvert1080p)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_Avx512Convert1080p(benchmark::State& state) {
    convert_form(state, odb::vcam::avx512_available(), odb::vcam::rgba_to_nv12_avx512);
}
BENCHMARK(BM_Avx512Convert1080p)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The reference form of the conversion, for scale.
void BM_ScalarConvert1080p(benchmark::State& state) {
    auto rgba = picture();
    std::vector<std::uint8_t> out(odb::vcam::nv12_size(kWidth, kHeight));
    for (auto _ : state) {
        odb::vcam::rgba_to_nv12_scalar(rgba.data(), kWidth, kHeight, out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}
BENCHMARK(BM_ScalarConvert1080p)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace
