// pipewire_frame_count REMOTE NODE_NAME SECONDS: a camera consumer on the
// PipeWire daemon at REMOTE (PipeWireFrameReader) that links itself to the
// node NODE_NAME, waits for its first frame, prints "counting" and then,
// after SECONDS, one JSON line: the negotiated size, the frames received and
// how many of them were new pictures. Exit status 1 when no frame came.
// For the interface's end-to-end tests, which count at the camera this way.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/pipewire_reader.h"
#include "support/wait.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s REMOTE NODE_NAME SECONDS\n", argv[0]);
        return 2;
    }
    const std::string remote = argv[1];
    const std::string node_name = argv[2];
    const double seconds = std::stod(argv[3]);

    std::optional<odb::testing::PipeWireNode> node;
    if (!odb::testing::wait_until([&] { return (node = odb::testing::find_pipewire_node(remote, node_name)).has_value(); },
                                  30s)) {
        std::fprintf(stderr, "no node %s\n", node_name.c_str());
        return 1;
    }
    odb::testing::PipeWireFrameReader reader(remote, node->id);
    if (!reader.connected() || !reader.wait_for_frame([](const auto&) { return true; }, 30s)) {
        std::fprintf(stderr, "no frame from %s\n", node_name.c_str());
        return 1;
    }
    std::puts("counting");
    std::fflush(stdout);
    const auto received = reader.frames_received();
    const auto changed = reader.frames_changed();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::puts(fmt::format(R"({{"width":{},"height":{},"seconds":{:.3f},"frames":{},"new_frames":{}}})", reader.width(),
                          reader.height(), elapsed, reader.frames_received() - received,
                          reader.frames_changed() - changed)
                  .c_str());
    return 0;
}
