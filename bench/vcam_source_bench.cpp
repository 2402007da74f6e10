// The media source against a bare producer, at 1920x1080 and 30 fps, on a
// private PipeWire daemon with one reader each: CPU of the producer
// process, frames received and dropped, and how long a picture written by
// push_frame takes to reach the reader.
//
//   vcam_source_bench [SECONDS]   (default 60)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/pipewire_daemon.h"
#include "support/pipewire_reader.h"
#include "support/process.h"
#include "support/wait.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/nv12.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;

// Returns the user plus system CPU time of the process in seconds. Tokens start after the last ')'
// plus one space, because the command name in parentheses may itself hold spaces. The first token
// is field 3, so utime and stime are fields 14 and 15, both in clock ticks.
double cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns the whole file as text, or an empty string if it cannot be opened.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The results of one measure run; they stay at zero and empty when no node appears.
struct Figures {
    double cpu_percent = 0;
    std::uint64_t frames = 0;
    double seconds = 0;
    // The producer's own exit report, the last line holding "frames sent", or empty when there is
    // none.
    std::string log_tail;
    std::vector<double> latencies_ms;
};

// Both runs write a new picture every half second, so the machine does the
// same work beside either producer; only the media source's run reads it
// back at the reader.
Figures measure(odb::testing::PipeWireDaemon& daemon, const std::vector<std::string>& argv, const std::string& node_name,
                const std::filesystem::path& log, std::chrono::seconds duration, odb::vcam::SharedFrameWriter& writer,
                bool shown_by_producer) {
    Figures figures;
    odb::testing::ChildProcess producer(argv, {}, log);
    std::optional<odb::testing::PipeWireNode> node;
    // Polls for up to 30 s until the node named node_name shows up on the private daemon.
    odb::testing::wait_until([&] { return (node = odb::testing::find_pipewire_node(daemon.remote(), node_name)).has_value(); },
                             30s);
    if (!node) {
        std::fprintf(stderr, "%s: no node\n", node_name.c_str());
        return figures;
    }
    odb::testing::PipeWireFrameReader reader(daemon.remote(), node->id);
    // Waits for any first frame, so the stream is known to be flowing before the baseline is
    // taken.
    reader.wait_for_frame([](const auto&) { return true; }, 30s);
    std::this_thread::sleep_for(1s);  // past the start
    // The CPU and frame baselines are taken after start-up, so the figures cover only the steady
    // run.
    const double cpu_start = cpu_seconds(producer.pid());
    const auto frames_start = reader.frames_received();
    const auto start = Clock::now();
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::vector<std::uint8_t> expected(odb::vcam::nv12_size(kWidth, kHeight));
    std::uint8_t level = 0;
    while (Clock::now() - start < duration) {
        // The level steps by 37 and wraps at 256 (0, 37, ... 222, then 3), so each picture differs
        // from the one before it.
        level = static_cast<std::uint8_t>(level + 37);
        std::fill(rgba.begin(), rgba.end(), level);
        // The expected NV12 bytes come from the same conversion, so the reader's frame can be
        // compared byte for byte.
        odb::vcam::rgba_to_nv12(rgba.data(), kWidth, kHeight, expected.data());
        // The time is taken before push_frame, so each latency includes the write into the frame
        // file.
        const auto pushed = Clock::now();
        odb::vcam::push_frame(writer, rgba);
        // A picture that does not arrive within 5 s adds no latency sample.
        if (shown_by_producer && reader.wait_for_frame([&](const auto& frame) { return frame == expected; }, 5s))
            figures.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pushed).count());
        std::this_thread::sleep_for(500ms);
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The result is a share of one core; for example, 1.5 CPU seconds over 60 s gives 2.5 %.
    figures.cpu_percent = 100.0 * (cpu_seconds(producer.pid()) - cpu_start) / figures.seconds;
    figures.frames = reader.frames_received() - frames_start;
    producer.stop();
    auto text = read_text(log);
    // When the last line has no newline, find returns npos and substr takes the text to its end.
    auto line = text.rfind("frames sent");
    figures.log_tail = line == std::string::npos ? "" : text.substr(line, text.find('\n', line) - line);
    return figures;
}

void print(const char* name, const Figures& f) {
    // The expected frame count is the wall time multiplied by kFps.
    std::printf("%-14s cpu %5.2f %% of a core   frames %llu in %.1f s (%.2f fps, %llu expected)   %s\n", name,
                f.cpu_percent, static_cast<unsigned long long>(f.frames), f.seconds, f.frames / f.seconds,
                static_cast<unsigned long long>(f.seconds * kFps), f.log_tail.c_str());
    if (!f.latencies_ms.empty()) {
        auto sorted = f.latencies_ms;
        std::sort(sorted.begin(), sorted.end());
        // The median is sorted[size / 2]. The reference figure of two frame periods at 30 fps is
        // 66.7 ms.
        std::printf("%-14s push_frame to reader: median %.1f ms, worst %.1f ms over %zu pictures (two frame periods: %.1f ms)\n",
                    "", sorted[sorted.size() / 2], sorted.back(), sorted.size(), 2000.0 / kFps);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives a duration of 0 s.
    const auto duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
    odb::testing::PipeWireDaemon daemon;
    if (!daemon.started()) {
        std::fprintf(stderr, "no PipeWire daemon: %s\n", daemon.log().c_str());
        return 1;
    }
    ::setenv("PIPEWIRE_REMOTE", daemon.remote().c_str(), 1);
    const auto folder = daemon.folder();
    const auto frame_file = folder / "frame-bench.bin";
    auto writer = odb::vcam::open_shared_frame_file(frame_file, kWidth, kHeight, kFps);
    // The bare run writes its pictures here, so it does the same writing work, but no node reads
    // this file.
    auto unread = odb::vcam::open_shared_frame_file(folder / "frame-unread.bin", kWidth, kHeight, kFps);
    if (!writer || !unread) {
        // Reports whichever open failed; when writer succeeded, the error comes from unread.
        std::fprintf(stderr, "%s\n", (writer ? unread : writer).error().message().c_str());
        return 1;
    }
    // The runs are sequential, so the two producers never compete for the CPU.
    auto bare = measure(daemon, {ODB_BARE_PRODUCER_PATH, "bench-bare", "1920", "1080", "30"}, "bench-bare",
                        folder / "bare.log", duration, *unread, false);
    auto source = measure(daemon,
                          {ODB_MEDIA_SOURCE_PATH, "--frame-file", frame_file.string(), "--name", "Bench camera",
                           "--node-name", "bench-source", "--width", "1920", "--height", "1080", "--fps", "30"},
                          "bench-source", folder / "source.log", duration, *writer, true);
    print("bare producer", bare);
    print("media source", source);
    // The ratio is printed only when the bare producer used some CPU, which avoids dividing by
    // zero.
    if (bare.cpu_percent > 0)
        std::printf("media source / bare producer CPU: %.2f\n", source.cpu_percent / bare.cpu_percent);
    return 0;
}
