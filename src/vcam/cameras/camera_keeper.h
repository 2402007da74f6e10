#pragma once

// The keeper of a camera's media source: it watches the media source
// through a pidfd and starts it again when it ends, so a camera comes back
// after a crash and after PipeWire was gone for longer. A look that cannot
// tell whether it still runs is asked again after a pause: nothing is
// started beside a media source that may be running.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_descriptor.h"
#include "vcam/cameras/media_source_identity.h"
#include "vcam/cameras/media_source_start.h"

namespace odb::vcam {

// A media source that ends sooner than this after its start counts as a
// failed start. After kMediaSourceRestarts of them in a row, quickly one
// after the other, it is tried again at the long pause for as long as the
// camera exists (the failure may pass). One that ran longer (it waited out
// a PipeWire server that went away, say) is started again as often as it
// ends. A camera whose first start failed (or where no look could tell
// whether one of its media sources already ran) is tried at the long pause
// until its node is listed once, and each try looks first: a media source
// of this camera found running is taken over, never one started beside it.
inline constexpr std::chrono::seconds kSteadyMediaSource{20};
inline constexpr int kMediaSourceRestarts = 5;

struct MediaSourceRestarts {
    std::chrono::milliseconds first_pause{1000};  // doubled at each quick restart
    std::chrono::milliseconds long_pause{60000};  // once the quick restarts are spent
};

class MediaSourceKeeper : public std::enable_shared_from_this<MediaSourceKeeper> {
public:
    // `process`: the media source started (or taken over) for the camera;
    // none when none could be.
    MediaSourceKeeper(MediaSourceCamera camera, std::optional<MediaSourceProcess> process,
                      std::shared_ptr<MediaSourceStarts> starts, MediaSourceRestarts restarts);

    // The media source's pid while it runs; none once it has ended, while
    // it is started again, and when it could not be.
    std::optional<pid_t> pid() const;

    // No more restarts, and the watch thread is woken to leave. The process
    // started last, to end: also one the watcher saw end (a removal checks
    // it through its own handle, so whoever took its pid since is never
    // touched); none once retired.
    std::optional<MediaSourceProcess> retire();

    // The thread "vcam-src-watch"; it ends with the camera or the program.
    void start_watching();

private:
    bool retired() const;
    void watch();
    // Until the process ends (true) or the keeper is retired (false).
    bool wait_for_end(const platform::ProcessHandle& handle);
    // A pause that a retire cuts short; true when retired.
    bool pause_unless_retired(std::chrono::milliseconds pause);
    // The pause before the next start, told in the log.
    std::chrono::milliseconds next_pause(bool process_ran, std::chrono::steady_clock::time_point started,
                                         int& failures);

    const MediaSourceCamera camera_;
    const std::shared_ptr<MediaSourceStarts> starts_;
    const MediaSourceRestarts restarts_;
    // Readable once retired: it wakes a watch waiting for the process.
    FileDescriptor wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<MediaSourceProcess> process_;
    bool running_ = true;
    std::chrono::steady_clock::time_point started_;
    // Once a media source of the camera was known to run: until then every
    // try waits the long pause and looks before it starts.
    bool started_once_ = true;
    bool retired_ = false;
};

}  // namespace odb::vcam
