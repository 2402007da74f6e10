#include "vcam/camera_keeper.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/log.h"
#include "vcam/camera_record.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";

// Waits for the record of the media source just started; `given_up` ends
// the wait quietly (the camera is being removed).
template <class GivenUp>
bool wait_until_listed(const MediaSourceCamera& camera, const MediaSourceProcess& process, GivenUp given_up) {
    const auto deadline = std::chrono::steady_clock::now() + kCameraStartWait;
    auto pause = 2ms;
    for (;;) {
        if (given_up())
            return false;
        if (auto record = read_camera_record(camera.record); record && record->process.pid == process.pid) {
            add_start_time(camera.record, process);
            log::info(kTarget, "Media source started for '{}'", camera.friendly_name);
            return true;
        }
        if (!platform::process_alive(process.pid)) {
            log::warn(kTarget, "Media source reported failure for '{}'", camera.friendly_name);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(kTarget, "Media source start timed out for '{}' ({}s)", camera.friendly_name,
                      kCameraStartWait.count());
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

Result<MediaSourceProcess> MediaSourceStarts::start(const MediaSourceCamera& camera) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail("The program is ending");
    auto pid = platform::start_in_own_session(camera.program, media_source_arguments(camera), camera.log_file);
    if (!pid) {
        log::warn(kTarget, "Media source start failed for '{}': {}", camera.friendly_name, pid.error().message());
        return std::unexpected(pid.error());
    }
    // Read at once: the pid alone may name another process by the time
    // anyone looks again.
    return media_source_process(*pid).value_or(MediaSourceProcess{*pid, std::nullopt});
}

void MediaSourceStarts::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool MediaSourceStarts::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::shared_ptr<MediaSourceStarts> program_media_source_starts() {
    static const auto starts = std::make_shared<MediaSourceStarts>();
    return starts;
}

std::optional<MediaSourceProcess> start_camera_and_wait(MediaSourceStarts& starts, const MediaSourceCamera& camera,
                                                        bool& listed) {
    listed = false;
    auto started = starts.start(camera);
    if (!started)
        return std::nullopt;
    listed = wait_until_listed(camera, *started, [] { return false; });
    if (!listed && !platform::process_alive(started->pid))
        return std::nullopt;
    return *started;
}

MediaSourceKeeper::MediaSourceKeeper(MediaSourceCamera camera, MediaSourceProcess process,
                                     std::shared_ptr<MediaSourceStarts> starts, MediaSourceRestarts restarts)
    : camera_(std::move(camera)),
      starts_(std::move(starts)),
      restarts_(restarts),
      process_(process),
      started_(std::chrono::steady_clock::now()) {}

std::optional<pid_t> MediaSourceKeeper::pid() const {
    std::lock_guard lock(mutex_);
    if (!process_ || !running_)
        return std::nullopt;
    return process_->pid;
}

std::optional<MediaSourceProcess> MediaSourceKeeper::retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
    changed_.notify_all();
    return std::exchange(process_, std::nullopt);
}

bool MediaSourceKeeper::retired() const {
    std::lock_guard lock(mutex_);
    return retired_;
}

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

void MediaSourceKeeper::watch() {
    int failures = 0;
    for (;;) {
        std::optional<MediaSourceProcess> process;
        std::chrono::steady_clock::time_point started;
        {
            std::lock_guard lock(mutex_);
            if (retired_)
                return;
            process = process_;
            started = started_;
        }
        // A process that no longer runs this camera's media source has ended.
        if (process)
            if (auto handle = media_source_handle(*process, camera_))
                handle->wait_for_end();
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
        if (process && std::chrono::steady_clock::now() - started >= kSteadyMediaSource)
            failures = 0;
        ++failures;
        std::chrono::milliseconds pause = restarts_.long_pause;
        if (failures <= kMediaSourceRestarts) {
            pause = restarts_.first_pause * (1 << (failures - 1));
            log::warn(kTarget, "Media source for '{}' ended; starting it again in {}s (attempt {} of {})",
                      camera_.friendly_name, std::chrono::duration_cast<std::chrono::seconds>(pause).count(),
                      failures, kMediaSourceRestarts);
        } else {
            if (failures == kMediaSourceRestarts + 1)
                log::error(kTarget, "Media source for '{}' keeps ending; it is tried again every {}s",
                           camera_.friendly_name, std::chrono::duration_cast<std::chrono::seconds>(pause).count());
            log::warn(kTarget, "Media source for '{}' ended; starting it again in {}s (attempt {})",
                      camera_.friendly_name, std::chrono::duration_cast<std::chrono::seconds>(pause).count(),
                      failures);
        }
        MediaSourceProcess restarted;
        {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, pause, [&] { return retired_; }))
                return;
            // Started under the lock: a removal either comes first (and
            // nothing starts) or finds the new process to end. Once the
            // ending has closed the gate, nothing starts either.
            auto spawned = starts_->start(camera_);
            if (!spawned) {
                started_ = std::chrono::steady_clock::now();  // a failed start too
                continue;
            }
            restarted = *spawned;
            process_ = restarted;
            running_ = true;
            started_ = std::chrono::steady_clock::now();
        }
        (void)wait_until_listed(camera_, restarted, [this] { return retired(); });
    }
}

}  // namespace odb::vcam
