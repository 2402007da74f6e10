#include "nowplaying/now_playing_loop.h"

#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_text.h"
#include "core/log.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib::now_playing";
constexpr auto kSettleTime = std::chrono::milliseconds(200);

std::string local_clock() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof(text), "%H:%M:%S", &local);
    return text;
}

template <class Json>
std::string compact(const Json& value) {
    return json_text::write(value, json_text::Layout::compact, json_text::BadText::replace).value_or("{}");
}

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

void level_monitor_thread(std::stop_token stop, const std::string& device, Sender<float> queue) {
    auto monitor = start_level_stream(device);
    if (!monitor) {
        log::error(kTarget, "Now Playing: Failed to start level monitor: {}", monitor.error().message());
        return;
    }
    log::info(kTarget, "Now Playing: Level monitor thread started");
    // Both waits end with the run, so the thread never outlives it, even on
    // a device that delivers nothing.
    while (auto level = monitor->levels().receive(stop))
        if (!queue.send(*level, stop))
            break;
    log::info(kTarget, "Now Playing: Level monitor thread ended");
}

class Loop {
public:
    Loop(NowPlayingRun run, std::stop_token program_stop) : run_(std::move(run)), program_stop_(program_stop) {}
    void run(std::stop_token run_stop);
    // Home Assistant keeps a retained "playing": take it back as the run ends.
    void finish();

private:
    template <class Change>
    void update(Change&& change) {
        auto state = run_.state->lock();
        if (run_.ticket.current())
            change(*state);
    }
    // Outside the state's lock: a full channel holds only this loop, and the
    // ending releases it.
    void publish(std::string payload, bool playing);
    bool told_playing() const;
    void clear_track();
    void record_and_identify(float level, const std::string& device, const std::string& key,
                             Receiver<float>& levels);
    void identify(const RecordedAudio& audio, const std::string& key);

    NowPlayingRun run_;
    std::stop_token program_stop_;
};

void Loop::publish(std::string payload, bool playing) {
    if (!run_.ha_commands || !run_.ticket.current())
        return;
    auto sender = *run_.ha_commands->lock();
    if (sender.send(ha::command::PublishState{"now_playing", std::move(payload)}, program_stop_) && run_.told_playing)
        run_.told_playing->store(playing);
}

bool Loop::told_playing() const { return run_.told_playing && run_.told_playing->load(); }

void Loop::finish() {
    if (told_playing())
        publish(idle_payload(), false);
}

void Loop::clear_track() {
    log::info(kTarget, "Now Playing: Sustained silence detected, clearing track");
    bool cleared = false;
    update([&](NowPlayingState& state) {
        state.status = "Nothing playing";
        if (state.track) {
            state.track.reset();
            state.artist.reset();
            cleared = true;
        }
    });
    if (!cleared)
        return;
    publish(idle_payload(), false);
    if (run_.discord)
        run_.discord->clear_activity();
}

void Loop::record_and_identify(float level, const std::string& device, const std::string& key,
                               Receiver<float>& levels) {
    const auto seconds = run_.config.snippet_duration;
    update([&](NowPlayingState& state) {
        push_log_line(state, fmt::format("Audio detected (RMS: {:.4f}), recording {}s snippet...", level, seconds));
        state.status = "Recording...";
    });
    std::optional<Result<RecordedAudio>> recorded;
    std::string failure = "unknown failure";
    try {
        // The stop signal waits for this snippet; the ending does not.
        recorded.emplace(record_snippet(device, seconds, program_stop_));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
    }
    // What queued up while recording is not what plays now.
    while (levels.try_receive()) {
    }
    if (!recorded) {
        update([&](NowPlayingState& state) { push_log_line(state, fmt::format("Recording task panicked: {}", failure)); });
        return;
    }
    if (!*recorded) {
        const auto& text = recorded->error().message();
        update([&](NowPlayingState& state) {
            push_log_line(state, fmt::format("Recording failed: {}", text));
            state.status = fmt::format("Recording error: {}", text);
        });
        return;
    }
    const auto& audio = **recorded;
    update([&](NowPlayingState& state) {
        push_log_line(state, fmt::format("Recorded {}s snippet ({} samples)", seconds, audio.samples.size()));
    });
    update([&](NowPlayingState& state) {
        push_log_line(state, "Sending to AcoustID...");
        state.status = "Identifying...";
    });
    identify(audio, key);
}

void Loop::identify(const RecordedAudio& audio, const std::string& key) {
    auto match = lookup_acoustid(audio, key, run_.acoustid, program_stop_);
    if (!match) {
        const auto& text = match.error().message();
        update([&](NowPlayingState& state) {
            push_log_line(state, fmt::format("AcoustID error: {}", text));
            state.status = fmt::format("Identification error: {}", text);
        });
        return;
    }
    if (!match->title || !match->artist) {
        update([&](NowPlayingState& state) {
            push_log_line(state, "AcoustID: no match found");
            state.status = "No match found";
        });
        return;
    }
    const auto& title = *match->title;
    const auto& artist = *match->artist;
    bool is_new = false;
    update([&](NowPlayingState& state) {
        push_log_line(state, fmt::format("AcoustID match: {} by {}", title, artist));
        // The same track is new again once Home Assistant was told idle.
        is_new = state.track != title || state.artist != artist || !told_playing();
        state.track = title;
        state.artist = artist;
        state.status = "Playing";
    });
    if (!is_new)
        return;
    publish(playing_payload(title, artist), true);
    if (run_.discord)
        run_.discord->set_activity(title, artist);
}

void Loop::run(std::stop_token run_stop) {
    if (!run_.config.audio_device) {
        log::error(kTarget, "Now Playing: No audio device configured");
        update([](NowPlayingState& state) { state.status = "No audio device configured"; });
        return;
    }
    const std::string device = *run_.config.audio_device;
    if (!run_.config.acoustid_api_key) {
        log::error(kTarget, "Now Playing: No AcoustID API key configured");
        update([](NowPlayingState& state) { state.status = "Configure AcoustID API key in Settings"; });
        return;
    }
    const std::string key = *run_.config.acoustid_api_key;
    update([](NowPlayingState& state) {
        state.active = true;
        state.status = "Nothing playing";
        state.log.clear();
    });

    // Either stop ends the waits below.
    std::stop_source any_stop;
    std::stop_callback on_stop_signal(run_stop, [&] { any_stop.request_stop(); });
    std::stop_callback on_ending(program_stop_, [&] { any_stop.request_stop(); });

    auto [level_sender, levels] = make_channel<float>(kLevelQueueCapacity);
    std::jthread level_thread;
    try {
        level_thread = std::jthread(
            [device](std::stop_token stop, Sender<float> queue) { level_monitor_thread(stop, device, std::move(queue)); },
            std::move(level_sender));
    } catch (const std::system_error& e) {
        log::error(kTarget, "Now Playing: Failed to start level monitor: {}", e.what());
        update([](NowPlayingState& state) {
            state.status = "Audio monitor lost";
            state.active = false;
        });
        return;
    }
    {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, any_stop.get_token(), kSettleTime, [] { return false; });
    }
    log::info(kTarget, "Now Playing: Level monitor started, waiting for audio...");

    bool silent = true;
    std::uint32_t quiet_levels = 0;
    while (true) {
        auto level = levels.receive(any_stop.get_token());
        if (any_stop.stop_requested()) {
            log::info(kTarget, "Now Playing: Stopped");
            update([](NowPlayingState& state) {
                state.active = false;
                state.status = "Stopped";
            });
            break;
        }
        if (!level) {
            log::error(kTarget, "Now Playing: Level monitor disconnected");
            update([](NowPlayingState& state) {
                state.status = "Audio monitor lost";
                state.active = false;
            });
            break;
        }
        if (*level < kQuietBelow) {
            ++quiet_levels;
            if (quiet_levels >= kQuietLevelsForSilence && !silent) {
                silent = true;
                clear_track();
            }
            continue;
        }
        quiet_levels = 0;
        if (silent) {
            silent = false;
            record_and_identify(*level, device, key, levels);
        }
    }
    // The level thread is asked to end and joined here, with the run.
    level_thread.request_stop();
}

}  // namespace

void push_log_line(NowPlayingState& state, std::string text) {
    state.log.push_back(fmt::format("[{}] {}", local_clock(), text));
    if (state.log.size() > kLogLines)
        state.log.erase(state.log.begin());
}

std::string now_playing_state_json(const NowPlayingState& state) {
    OrderedJson log = OrderedJson::array();
    for (const auto& line : state.log)
        log.push_back(line);
    OrderedJson object{{"active", state.active},
                       {"track", optional_text(state.track)},
                       {"artist", optional_text(state.artist)},
                       {"status", state.status},
                       {"log", std::move(log)}};
    return compact(object);
}

std::string idle_payload() {
    return compact(SortedJson{{"artist", nullptr}, {"state", "idle"}, {"track", nullptr}});
}

std::string playing_payload(const std::string& track, const std::string& artist) {
    return compact(SortedJson{{"artist", artist}, {"source", "acoustid"}, {"state", "playing"}, {"track", track}});
}

void run_now_playing(NowPlayingRun run, std::stop_token run_stop, std::stop_token program_stop) {
    Loop loop(std::move(run), program_stop);
    loop.run(run_stop);
    loop.finish();
}

}  // namespace odb::nowplaying
