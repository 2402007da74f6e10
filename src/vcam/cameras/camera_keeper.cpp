/*
 * Keeps one camera's media source running. A detached watch thread waits for the current process
 * to end, pauses, and starts the media source again through the shared starts gate. It stops once
 * retire is called or the gate is closed. The watch thread, pid and retire share process_,
 * running_, retired_, started_ and started_once_ under mutex_, and changed_ together with the wake
 * eventfd lets retire cut short any pause or wait. start_watching needs a keeper owned by a
 * shared_ptr, because the thread holds it through shared_from_this.
 */
#include "vcam/cameras/camera_keeper.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "core/log.h"
#include "vcam/cameras/media_source_finder.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

// The log target of every message logged here.
constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";
// Without a wake descriptor (none could be made) a wait looks this often.
constexpr auto kRetiredLook = 250ms;

}  // namespace

// A keeper given a process counts it as running and started once, so its watch first waits for
// that process to end. Without one, the watch first looks for a running media source. If eventfd
// fails, wake_ stays empty and waits fall back to polling.
MediaSourceKeeper::MediaSourceKeeper(MediaSourceCamera camera, std::optional<MediaSourceProcess> process,
                                     std::shared_ptr<MediaSourceStarts> starts, MediaSourceRestarts restarts)
    : camera_(std::move(camera)),
      starts_(std::move(starts)),
      restarts_(restarts),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      process_(process),
      running_(process.has_value()),
      started_(std::chrono::steady_clock::now()),
      started_once_(process.has_value()) {}

std::optional<pid_t> MediaSourceKeeper::pid() const {
    std::lock_guard lock(mutex_);
    // There is none once retire has taken the process, or between a process's end and the next
    // start.
    if (!process_ || !running_)
        return std::nullopt;
    return process_->pid;
}

// Both kinds of wait are woken under the lock: changed_ for pauses and the nonblocking eventfd for
// a wait on a process. The last known process is handed to the caller and none stays here, so pid
// returns none from then on.
std::optional<MediaSourceProcess> MediaSourceKeeper::retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
    changed_.notify_all();
    if (wake_) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    return std::exchange(process_, std::nullopt);
}

bool MediaSourceKeeper::retired() const {
    std::lock_guard lock(mutex_);
    return retired_;
}

// Returns true only when the process ended and the keeper is not retired. False tells watch to
// return. Without a wake descriptor, it waits in 250ms slices and checks retired between them.
bool MediaSourceKeeper::wait_for_end(const platform::ProcessHandle& handle) {
    if (wake_)
        return handle.wait_for_end_or(wake_) && !retired();
    while (!retired())
        if (handle.wait_for_end(kRetiredLook))
            return !retired();
    return false;
}

// Returns true when retire came before or during the pause, and callers return on true.
bool MediaSourceKeeper::pause_unless_retired(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pause, [&] { return retired_; });
}

// An exception out of watch is logged and ends the thread. The keeper stays alive for as long as
// the thread runs.
void MediaSourceKeeper::start_watching() {
    std::thread([keeper = shared_from_this()] {
        // The system keeps 15 characters of a thread's name.
        ::pthread_setname_np(::pthread_self(), "vcam-src-watch");
        try {
            keeper->watch();
        } catch (const std::exception& error) {
            log::error(kTarget, "media source watch: {}", error.what());
        }
    }).detach();
}

// failures is watch's counter, passed by reference. With first_pause P, failures 1, 2, 3 give
// pauses P, 2P, 4P, up to kMediaSourceRestarts. The next failure logs the error once, and every
// later one waits long_pause. A process that had run for kSteadyMediaSource first resets failures
// to 0, so its next pause is P again.
std::chrono::milliseconds MediaSourceKeeper::next_pause(bool process_ran,
                                                        std::chrono::steady_clock::time_point started, int& failures) {
    const auto seconds = [](std::chrono::milliseconds pause) {
        return std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    };
    if (process_ran && std::chrono::steady_clock::now() - started >= kSteadyMediaSource)
        failures = 0;
    ++failures;
    if (failures <= kMediaSourceRestarts) {
        const auto pause = restarts_.first_pause * (1 << (failures - 1));
        log::warn(kTarget, "Media source for '{}' ended; starting it again in {}s (attempt {} of {})",
                  camera_.friendly_name, seconds(pause), failures, kMediaSourceRestarts);
        return pause;
    }
    if (failures == kMediaSourceRestarts + 1)
        log::error(kTarget, "Media source for '{}' keeps ending; it is tried again every {}s", camera_.friendly_name,
                   seconds(restarts_.long_pause));
    log::warn(kTarget, "Media source for '{}' ended; starting it again in {}s (attempt {})", camera_.friendly_name,
              seconds(restarts_.long_pause), failures);
    return restarts_.long_pause;
}

void MediaSourceKeeper::watch() {
    int failures = 0;
    bool told_unsure = false;
    bool told_not_started = false;
    for (;;) {
        std::optional<MediaSourceProcess> process;
        std::chrono::steady_clock::time_point started;
        bool started_once = false;
        {
            std::lock_guard lock(mutex_);
            if (retired_)
                return;
            process = process_;
            started = started_;
            started_once = started_once_;
        }
        // Each round copies the shared state under the lock and then waits on that copy without
        // holding the lock, so retire and pid are never blocked.
        if (process) {
            auto check = check_media_source(*process, camera_);
            // An unclear answer is not taken as an end. It is asked again after kAskAgainPause,
            // with one warning for each unbroken run of unclear answers.
            if (check.finding == Finding::cannot_tell) {
                if (!std::exchange(told_unsure, true))
                    log::warn(kTarget, "Could not tell whether the media source for '{}' (pid {}) still runs; asking again",
                              camera_.friendly_name, process->pid);
                if (pause_unless_retired(kAskAgainPause))
                    return;
                continue;
            }
            told_unsure = false;
            // A process that no longer runs this camera's media source has ended.
            if (check.handle && !wait_for_end(*check.handle))
                return;
        }
        {
            std::lock_guard lock(mutex_);
            if (retired_)
                return;
            // The ended process stays named until the next start: a removal
            // meanwhile still checks it before it signals anything.
            running_ = false;
        }
        if (starts_->closed()) {
            log::info(kTarget, "Media source for '{}' ended while the program ends; it is not started again",
                      camera_.friendly_name);
            return;
        }
        // When no start has yet led to a ready media source, every try waits long_pause and no
        // failures are counted. The warning is logged only once.
        std::chrono::milliseconds pause = restarts_.long_pause;
        if (started_once)
            pause = next_pause(process.has_value(), started, failures);
        else if (!std::exchange(told_not_started, true))
            log::warn(kTarget, "Media source for '{}' could not be started yet; it is tried again every {}s",
                      camera_.friendly_name, std::chrono::duration_cast<std::chrono::seconds>(pause).count());
        std::optional<StartedMediaSource> restarted;
        {
            std::unique_lock lock(mutex_);
            // The retire check, the pause and the start below share one hold of the lock, so
            // retire cannot fall between them.
            if (changed_.wait_for(lock, pause, [&] { return retired_; }))
                return;
            if (!started_once_) {
                // One of an earlier run, or one a look could not tell of,
                // may run: it is taken over, never one started beside it.
                auto presence = media_source_presence(camera_);
                // An unclear answer means another full pause before it looks again.
                if (presence.answer == Presence::cannot_tell)
                    continue;
                // A found media source is adopted without starting one, and the next round waits
                // for it to end.
                if (presence.answer == Presence::ours) {
                    log::info(kTarget, "Media source of '{}' found running (pid {}); it is kept",
                              camera_.friendly_name, presence.found.front().process.pid);
                    process_ = presence.found.front().process;
                    running_ = true;
                    started_ = std::chrono::steady_clock::now();
                    started_once_ = true;
                    continue;
                }
            }
            // Started under the lock: a removal either comes first (and
            // nothing starts) or finds the new process to end. Once the
            // ending has closed the gate, nothing starts either.
            auto spawned = starts_->start(camera_);
            if (!spawned) {
                // Since started_ is set to the moment of the failed start, the next round finds
                // little time since it, so next_pause does not reset the count.
                started_ = std::chrono::steady_clock::now();  // a failed start too
                continue;
            }
            process_ = spawned->process;
            running_ = true;
            started_ = std::chrono::steady_clock::now();
            restarted = std::move(*spawned);
        }
        // Readiness is awaited outside the lock so retire is not held up. Only a ready start sets
        // started_once_; otherwise the next round looks for a running media source before it
        // starts another.
        if (wait_until_ready(camera_, *restarted, [this] { return retired(); })) {
            std::lock_guard lock(mutex_);
            started_once_ = true;
        }
    }
}

}  // namespace odb::vcam
