#pragma once

// A running virtual camera: a PipeWire camera node published by its own
// media source process (orvanta-vcam-source), which shows the camera's own
// frame file, and the frame thread that turns the pictures arriving in the
// pending-frame slot into frames of that file.
//
// The media source runs in a session of its own: the camera stays listed
// (showing its placeholder) after the program has ended, and the next
// start finds it again by its process (media_source_finder.h).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "vcam/cameras/camera_folder.h"
#include "vcam/cameras/camera_keeper.h"
#include "vcam/cameras/devices.h"
#include "vcam/frames/frame_cells.h"

namespace odb::vcam {

// Where the cameras live: the media source to start and the private folder
// holding each camera's frame file, record and log; the gate their starts go
// through and the pauses before a media source that ended is started again.
struct CameraSite {
    std::filesystem::path media_source;
    std::filesystem::path folder;
    std::shared_ptr<MediaSourceStarts> starts = program_media_source_starts();
    MediaSourceRestarts restarts{};
};

// The longest node description handed on: a command line argument and a
// PipeWire property take far more, but a name of any length must not cost
// a scene its camera.
inline constexpr std::size_t kDescriptionLimit = 256;

struct VirtualCameraDevice {
    // The camera's PipeWire node name (what a reader targets).
    std::string node_name;
    std::shared_ptr<FrameWriterCell> writer;
    std::shared_ptr<PendingFrameSlot> pending;
    std::shared_ptr<std::atomic<bool>> stop;
    // What its media source is started with (kept also when none could
    // be started: a removal looks for it by this).
    std::optional<MediaSourceCamera> camera;
    // Keeps it running; tries again when it could not be started.
    std::shared_ptr<MediaSourceKeeper> media_source;
    // Why no media source runs for it since its creation (its first start
    // failed, or whether one ran could not be told); the keeper tries again.
    std::optional<Error> not_started;
    // The camera's frame file, record and log, removed with the camera.
    std::vector<std::filesystem::path> files;

    // The media source's pid now; none while it is being started again or
    // when it could not be.
    std::optional<pid_t> media_source_pid() const;

    VirtualCameraDevice() = default;
    VirtualCameraDevice(const VirtualCameraDevice&) = delete;
    VirtualCameraDevice& operator=(const VirtualCameraDevice&) = delete;
    // The release (stop_virtual_camera): the frame thread ends at its next
    // turn and the media source is no longer started again; the camera stays
    // listed and its media source shows the placeholder.
    ~VirtualCameraDevice();
};

// The friendly name cut to at most kDescriptionLimit bytes, whole UTF-8
// sequences only, and before any NUL (which no argument can hold).
std::string node_description(const std::string& friendly_name);

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const CameraSite& site,
                                                                   const std::string& scene_id,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps);
// With the media source beside the executable and the default folder.
Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const std::string& scene_id,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps);

// Ends the media source (once /proc says the process still runs this
// camera's media source), and any other of this camera's found running, and
// removes the camera's frame file, record and log and what was set aside in
// their place: the node is gone and nothing is left in the folder. Where
// one could not be ended, or it cannot tell whether one still runs (its
// frame file held by a media source out of sight), the files are kept and
// the error says why: the camera may still be listed.
Result<void> remove_virtual_camera_from_system(VirtualCameraDevice& device);

// The same for a scene that has no device (the restore had not reached it,
// or it could not make one): every media source of its camera found
// running is ended, and its files are removed once none runs.
Result<void> remove_scene_camera(const CameraSite& site, const std::string& scene_id);
Result<void> remove_scene_camera(const std::string& scene_id);

// At start: every media source of ours in the folder that none of
// `scene_ids` owns (a scene dropped from the file, an id replaced, a camera
// of an older naming), found by its process with or without a record, is
// ended, and the files of every unowned camera are removed; whatever was
// set aside is removed too, and so are the temporaries an ended media
// source left. Files are kept while some process cannot be told, and a
// camera's while its frame file is held by a media source out of sight
// (the one question every caller asks, media_source_finder.h). Nothing
// is done in a folder that the folder rule refuses (a link, a file,
// another user's folder): it is never followed.
void remove_unowned_cameras(const CameraSite& site, const std::vector<std::string>& scene_ids);
void remove_unowned_cameras(const std::vector<std::string>& scene_ids);

}  // namespace odb::vcam
