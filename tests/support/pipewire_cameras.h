#pragma once

// Cameras on a private PipeWire daemon, for the tests of the media source,
// the camera devices and what the program does with them: the daemon (its
// socket in the test home's PIPEWIRE_REMOTE), nodes waited for and read by a
// consumer, the pictures tests send and expect, and the end of every media
// source a test left running (cameras outlive their devices by design).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared.h"
#include "support/pipewire_daemon.h"
#include "support/pipewire_reader.h"
#include "support/temp_home.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/cameras/devices.h"

namespace odb::testing {

// Ends `pid` only while it runs a media source. The handle is opened before
// its arguments are looked at, so a pid that an ended camera freed and some
// other process took (a compiler beside the tests, another test) is never
// signalled. `frame_file_below`, when given, must hold the frame file it was
// started with.
void end_media_source(pid_t pid, const std::filesystem::path& frame_file_below = {});

// The media sources running with a frame file below `root`.
std::vector<pid_t> media_sources_below(const std::filesystem::path& root);

inline constexpr std::chrono::seconds kCameraWait{30};

// Random opaque RGBA (alpha 255, so a PNG of it renders as it is).
std::vector<std::uint8_t> random_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t seed);
std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);
bool write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
               std::uint32_t height);
// The frame file's placeholder slot; empty while no placeholder is valid.
std::vector<std::uint8_t> placeholder_slot(const std::filesystem::path& frame_file);

// A live picture is shown for 3 s after it was written: pushed again
// until the reader has it, so a slow link cannot make it stale first.
template <class Push>
bool push_until_seen(PipeWireFrameReader& reader, Push push, const std::vector<std::uint8_t>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kCameraWait;
    while (std::chrono::steady_clock::now() < deadline) {
        push();
        if (reader.wait_for_frame([&](const auto& frame) { return frame == expected; }, std::chrono::seconds(1)))
            return true;
    }
    return false;
}

class PipeWireCameras {
public:
    explicit PipeWireCameras(TempHome& home);
    // Ends every media source it was told of, then the daemon.
    ~PipeWireCameras();
    PipeWireCameras(const PipeWireCameras&) = delete;
    PipeWireCameras& operator=(const PipeWireCameras&) = delete;

    bool started() const { return daemon_.started(); }
    PipeWireDaemon& daemon() { return daemon_; }
    std::string remote() const { return daemon_.remote(); }

    std::optional<PipeWireNode> wait_for_node(const std::string& node_name) const;
    std::optional<PipeWireNode> wait_for_described(const std::string& description) const;
    bool wait_until_gone(const std::string& node_name) const;
    std::unique_ptr<PipeWireFrameReader> consumer(const std::string& node_name,
                                                  VideoFormat format = VideoFormat::nv12) const;

    // The media sources to end: each one a record (*.pid) in `folder`
    // names when the test ends, and each pid given.
    void end_recorded_in(std::filesystem::path folder) { record_folders_.push_back(std::move(folder)); }
    void end_at_the_end(pid_t pid) { pids_.push_back(pid); }

    // A running camera for the scene, as a restore leaves it: its device
    // kept in `devices` under the scene id.
    std::shared_ptr<vcam::VirtualCameraDevice> start_camera(const vcam::CameraSite& site,
                                                            const SharedHandle<vcam::VirtualCameraDevices>& devices,
                                                            const std::string& scene,
                                                            const std::string& friendly_name, std::uint32_t width,
                                                            std::uint32_t height);

private:
    PipeWireDaemon daemon_;
    std::vector<std::filesystem::path> record_folders_;
    std::vector<pid_t> pids_;
};

}  // namespace odb::testing
