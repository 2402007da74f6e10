#include "nowplaying/audio_meter.h"

#include <chrono>
#include <thread>

#include "core/guarded.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "nowplaying/audio_devices.h"

namespace odb::nowplaying {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib";
constexpr auto kRestartPause = 100ms;
// How often a meter whose device delivers nothing looks at its stop.
constexpr auto kLevelWait = 200ms;

}  // namespace

void AudioMeters::start(std::string device) {
    const auto generation = ++generation_;
    stop_flag_->store(true);
    std::this_thread::sleep_for(kRestartPause);
    stop_flag_->store(false);
    std::lock_guard lock(mutex_);
    request_ = Request{std::move(device), generation};
    requested_.notify_all();
}

void AudioMeters::stop() {
    ++generation_;
    stop_flag_->store(true);
}

Result<void> AudioMeters::ensure_runner(const std::function<Result<void>(app::Service::Body)>& start_thread,
                                        LevelSink emit) {
    std::lock_guard lock(mutex_);
    if (runner_started_)
        return {};
    TRY(start_thread(
        [self = shared_from_this(), emit = std::move(emit)](std::stop_token stop) { self->serve(stop, emit); }));
    runner_started_ = true;
    return {};
}

void AudioMeters::serve(std::stop_token stop, const LevelSink& emit) {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (!requested_.wait(lock, stop, [&] { return request_.has_value(); }))
            return;
        Request request = std::move(*request_);
        request_.reset();
        lock.unlock();
        // Superseded by a later start, or stopped, before it could run.
        if (request.generation != generation_.load())
            continue;
        guarded("Audio meter", [&] { run_meter(request, stop, emit); });
    }
}

void AudioMeters::run_meter(const Request& request, std::stop_token stop, const LevelSink& emit) {
    {
        auto monitor = start_level_stream(request.device);
        if (!monitor) {
            log::error(kTarget, "Failed to start audio meter: {}", monitor.error().message());
            return;
        }
        log::info(kTarget, "Audio meter started for '{}'", log::bounded(request.device));
        auto ended = [&] {
            return stop_flag_->load() || generation_.load() != request.generation || stop.stop_requested();
        };
        auto& levels = monitor->levels();
        while (!ended()) {
            if (auto level = levels.receive_for(kLevelWait))
                emit(*level);
            else if (levels.is_finished())
                break;
        }
    }
    log::info(kTarget, "Audio meter stopped");
}

}  // namespace odb::nowplaying
