// orvanta-vcam-source: publishes one virtual camera as a PipeWire node,
// showing what its frame file holds. The program starts one per camera, in
// a session of its own, so the camera outlives the program.
//
//   orvanta-vcam-source --version
//   orvanta-vcam-source --frame-file PATH --name FRIENDLY --node-name NAME
//                       --width W --height H [--fps F] [--ready-fd N]
//                       [--ready-record PATH] [--give-up-after-ms MS]
//
// Once the node is listed it writes "<pid> <node name>\n" at the record
// (a temporary renamed over it; links are never followed) and then
// "ready\n" on descriptor N, which it closes. A descriptor that is closed,
// read-only or a standard stream is ignored; a reader that has
// gone changes nothing.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/version.h"
#include "vcam/frames/frame_file.h"
#include "vcam_source/camera_node.h"

namespace {

std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int usage(const char* why) {
    std::fprintf(stderr, "orvanta-vcam-source: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The readiness pipe's reader may be gone (the program ended first):
    // the write fails with EPIPE instead of ending the camera.
    ::signal(SIGPIPE, SIG_IGN);
    // The main loop takes SIGTERM and SIGINT through a signalfd, which sees
    // them only while every thread blocks them: blocked here, before any
    // thread is made, so none of the library's threads inherits a mask that
    // lets the default action end the process with no ending at all.
    sigset_t ending{};
    ::sigemptyset(&ending);
    ::sigaddset(&ending, SIGTERM);
    ::sigaddset(&ending, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("orvanta-vcam-source %s\n", odb::kVersion);
        return 0;
    }
    odb::vcam_source::CameraNodeOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view key = argv[i];
        if (i + 1 >= argc)
            return usage("every option takes a value");
        std::string_view value = argv[++i];
        if (key == "--frame-file")
            options.frame_file = std::string(value);
        else if (key == "--name")
            options.friendly_name = std::string(value);
        else if (key == "--node-name")
            options.node_name = std::string(value);
        else if (key == "--ready-record")
            options.ready_record = std::string(value);
        else if (key == "--width" || key == "--height" || key == "--fps" || key == "--give-up-after-ms" ||
                 key == "--ready-fd") {
            auto parsed = number(value);
            if (!parsed)
                return usage("sizes, rates and times are whole numbers");
            if (key == "--width")
                options.width = *parsed;
            else if (key == "--height")
                options.height = *parsed;
            else if (key == "--fps")
                options.fps = *parsed;
            else if (key == "--ready-fd")
                options.ready_fd = *parsed > static_cast<std::uint32_t>(INT_MAX) ? -1 : static_cast<int>(*parsed);
            else
                options.give_up_after = std::chrono::milliseconds(*parsed);
        } else {
            return usage("unknown option");
        }
    }
    if (options.frame_file.empty() || options.node_name.empty() || options.friendly_name.empty())
        return usage("--frame-file, --name and --node-name are needed");
    if (options.width == 0 || options.height == 0 || options.width > odb::vcam::kMaxFrameDimension ||
        options.height > odb::vcam::kMaxFrameDimension)
        return usage("the size must be 1 to 16384 pixels each way");
    return odb::vcam_source::exit_code(odb::vcam_source::run_camera_node(options));
}
