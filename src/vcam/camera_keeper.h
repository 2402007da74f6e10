#pragma once

// The keeper of a camera's media source: it starts the media source, waits
// for its node, watches it through a pidfd and starts it again when it
// ends, so a camera comes back after a crash and after PipeWire was gone
// for longer. Every start goes through one gate, which the program's ending
// closes: nothing is started once the ending has begun.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "vcam/media_source_identity.h"

namespace odb::vcam {

inline constexpr std::chrono::seconds kCameraStartWait{15};

// A media source that ends sooner than this after its start counts as a
// failed start. After kMediaSourceRestarts of them in a row, quickly one
// after the other, it is tried again at the long pause for as long as the
// camera exists (the failure may pass). One that ran longer (it waited out
// a PipeWire server that went away, say) is started again as often as it
// ends.
inline constexpr std::chrono::seconds kSteadyMediaSource{20};
inline constexpr int kMediaSourceRestarts = 5;

struct MediaSourceRestarts {
    std::chrono::milliseconds first_pause{1000};  // doubled at each quick restart
    std::chrono::milliseconds long_pause{60000};  // once the quick restarts are spent
};

// The gate every media source start goes through.
class MediaSourceStarts {
public:
    // Starts the camera's media source; an error once the gate is closed.
    Result<MediaSourceProcess> start(const MediaSourceCamera& camera);
    // For good: a start under way has finished when this returns.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
};

// The program's gate, which its ending closes.
std::shared_ptr<MediaSourceStarts> program_media_source_starts();

// Starts the camera's media source and waits up to 15 s for its node to be
// listed. The process started (none when it failed or ended first);
// `listed` says whether its node was listed in time.
std::optional<MediaSourceProcess> start_camera_and_wait(MediaSourceStarts& starts, const MediaSourceCamera& camera,
                                                        bool& listed);

class MediaSourceKeeper : public std::enable_shared_from_this<MediaSourceKeeper> {
public:
    MediaSourceKeeper(MediaSourceCamera camera, MediaSourceProcess process, std::shared_ptr<MediaSourceStarts> starts,
                      MediaSourceRestarts restarts);

    // The media source's pid while it runs; none once it has ended, while
    // it is started again, and when it could not be.
    std::optional<pid_t> pid() const;

    // No more restarts. The process started last, to end: also one the
    // watcher saw end (a removal checks it through its own handle, so
    // whoever took its pid since is never touched); none once retired.
    std::optional<MediaSourceProcess> retire();

    // The thread "vcam-src-watch"; it ends with the camera or the program.
    void start_watching();

private:
    bool retired() const;
    void watch();

    const MediaSourceCamera camera_;
    const std::shared_ptr<MediaSourceStarts> starts_;
    const MediaSourceRestarts restarts_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<MediaSourceProcess> process_;
    bool running_ = true;
    std::chrono::steady_clock::time_point started_;
    bool retired_ = false;
};

}  // namespace odb::vcam
