#pragma once

// A running virtual camera: a PipeWire camera node published by its own
// media source process (orvanta-vcam-source), which shows the camera's own
// frame file, and the frame thread that turns the pictures arriving in the
// pending-frame slot into frames of that file.
//
// The media source runs in a session of its own: the camera stays listed
// (showing its placeholder) after the program has ended, and the next
// start finds it again from its record in the private folder.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "vcam/devices.h"
#include "vcam/frame_cells.h"

namespace odb::vcam {

inline constexpr std::chrono::seconds kCameraStartWait{15};

// Where the cameras live: the media source to start and the private folder
// holding each camera's frame file, record and log.
struct CameraSite {
    std::filesystem::path media_source;
    std::filesystem::path folder;
};

// The camera's media source: what to start and, once started, its pid.
struct MediaSourceCamera {
    std::string friendly_name;
    std::string node_name;
    std::filesystem::path program;
    std::filesystem::path frame_file;
    std::filesystem::path record;  // "<pid> <node name>", written by the media source once its node is listed
    std::filesystem::path log_file;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::optional<pid_t> pid;
};

struct VirtualCameraDevice {
    // The camera's PipeWire node name (what a reader targets).
    std::string node_name;
    std::shared_ptr<FrameWriterCell> writer;
    std::shared_ptr<PendingFrameSlot> pending;
    std::shared_ptr<std::atomic<bool>> stop;
    // Absent when no media source could be started.
    std::optional<MediaSourceCamera> camera;

    VirtualCameraDevice() = default;
    VirtualCameraDevice(const VirtualCameraDevice&) = delete;
    VirtualCameraDevice& operator=(const VirtualCameraDevice&) = delete;
    // The release (stop_virtual_camera): the frame thread ends at its next
    // turn; the camera stays listed and its media source shows the
    // placeholder.
    ~VirtualCameraDevice();
};

// A stable name for the camera, from its friendly name: the key of its
// node name, frame file and record.
std::string camera_key(const std::string& friendly_name);

// The private folder of the cameras: the frame file's folder.
Result<std::filesystem::path> default_camera_folder();

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const CameraSite& site,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps);
// With the media source beside the executable and the default folder.
Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps);

// Starts the camera's media source and waits up to 15 s for its node to be
// listed; false when it failed, ended first or did not report in time.
bool start_camera_and_wait(MediaSourceCamera& camera, const std::string& friendly_name);

// Ends the media source: the node is gone. Never fails; problems are logged.
void remove_virtual_camera_from_system(VirtualCameraDevice& device);

class PlanarJpegDecoder;

// One turn of the frame thread: the picture taken from the pending slot,
// decoded where it is an image, into the camera's frame file. A JPEG of the
// camera's size goes straight from its YCbCr planes to NV12; everything
// else through RGBA and push_frame.
void process_frame_buffer(FrameWriterCell& writer, std::span<const std::uint8_t> buffer,
                          PlanarJpegDecoder& planar_jpeg);

// The body of the thread "vcam-frame-processor".
void run_frame_processor(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PendingFrameSlot> pending,
                         std::shared_ptr<FrameWriterCell> writer);

// Ends the frame thread: it wakes and leaves at once.
void stop_frame_processor(std::atomic<bool>& stop, PendingFrameSlot& pending);

struct VirtualCamSupport {
    bool supported = false;
    std::string driver;
    std::string message;
    std::string install_url;
};

// Supported when a PipeWire server answers and the media source is there.
VirtualCamSupport check_virtualcam_support_in(const std::filesystem::path& executable_folder);
VirtualCamSupport check_virtualcam_support();
// {"supported":...,"driver":...,"message":...,"install_url":...}, in that order.
std::string virtualcam_support_json(const VirtualCamSupport& support);

}  // namespace odb::vcam
