#pragma once

// One camera published as a PipeWire node (Video/Source, role Camera): a
// driving output stream paced by a timer at the camera's frame rate, each
// buffer filled with what the frame file shows. When the server goes away
// the core connection and stream are made anew with a growing pause, on the
// one context of the run; a server that stays away past `give_up_after`
// ends the run, within a bound whatever the library does meanwhile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace odb::vcam_source {

struct CameraNodeOptions {
    std::filesystem::path frame_file;
    std::string friendly_name;  // node.description
    std::string node_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    // Once the node is listed: the record "<pid> <node name>\n" written at
    // `ready_record` (when given), then "ready\n" on `ready_fd` (when it is
    // a writable descriptor), which is then closed.
    std::filesystem::path ready_record;
    int ready_fd = -1;
    std::chrono::milliseconds give_up_after{30000};
};

// How a run ended.
enum class CameraNodeEnd { stopped, server_gone, failed };

// The process's exit code for each end: 0, 3 and 1.
int exit_code(CameraNodeEnd end);

// Runs until SIGTERM or SIGINT (stopped) or until the server is gone for good;
// from the start of any ending the process ends within a bound.
CameraNodeEnd run_camera_node(const CameraNodeOptions& options);

}  // namespace odb::vcam_source
