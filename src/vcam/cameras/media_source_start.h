#pragma once

// The start of a camera's media source: the camera folder made again when
// it is gone and cleared of odd files at the record and the log, the
// process started in a session of its own with the write end of a pipe,
// and the wait for the "ready" it writes there once its node is listed.
// Every start goes through one gate, which the program's ending closes:
// nothing is started once the ending has begun.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/file_descriptor.h"
#include "vcam/cameras/media_source_identity.h"

namespace odb::vcam {

inline constexpr std::chrono::seconds kCameraStartWait{15};

// A media source just started and the read end of its readiness pipe.
struct StartedMediaSource {
    MediaSourceProcess process;
    FileDescriptor ready;
};

// The gate every media source start goes through.
class MediaSourceStarts {
public:
    // Starts the camera's media source; an error once the gate is closed.
    Result<StartedMediaSource> start(const MediaSourceCamera& camera);
    // For good: a start under way has finished when this returns.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
};

// The program's gate, which its ending closes.
std::shared_ptr<MediaSourceStarts> program_media_source_starts();

// Waits up to kCameraStartWait for the media source to say its node is
// listed; the end of the pipe first (it ended, or closed it unsaid) is a
// failure, told as its log line says it. `given_up` ends the wait quietly
// (the camera is being removed).
Result<void> wait_until_ready(const MediaSourceCamera& camera, StartedMediaSource& started,
                              const std::function<bool()>& given_up);

// What a start came to: the process started, while it still runs (none
// when it could not be started or ended first), and whether its node was
// listed in time, or why not.
struct CameraStart {
    std::optional<MediaSourceProcess> process;
    Result<void> listed;
};

// Starts the camera's media source and waits for its node.
CameraStart start_camera_and_wait(MediaSourceStarts& starts, const MediaSourceCamera& camera);

}  // namespace odb::vcam
