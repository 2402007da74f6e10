#include "nowplaying/commands.h"

#include <fmt/format.h>

#include "app/application.h"
#include "config/config.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "nowplaying/audio_devices.h"
#include "nowplaying/discord_rpc.h"
#include "nowplaying/now_playing_loop.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr char kLevelEvent[] = "audio-meter-level";

// Marks a run ended however its body leaves.
struct RunEnd {
    std::shared_ptr<std::atomic<bool>> running;
    ~RunEnd() { running->store(false); }
};

Result<std::string> start_now_playing(app::Application& app, const NowPlayingShared& shared) {
    std::optional<NowPlayingStopSlot> slot;
    config::NowPlayingConfig settings;
    std::uint64_t run_id = 0;
    {
        // Test and store under one lock: two starts can never both pass.
        auto stop_slot = shared.now_playing_stop->lock();
        if (*stop_slot && (*stop_slot)->running->load())
            return fail("Now Playing is already running");
        auto config = config::load_config();
        if (!config)
            return fail(fmt::format("Failed to load config: {}", config.error().message()));
        settings = config->now_playing;
        slot = NowPlayingStopSlot{std::stop_source(), std::make_shared<std::atomic<bool>>(true)};
        run_id = ++*shared.latest_run;
        *stop_slot = slot;
    }

    std::shared_ptr<DiscordRpc> discord;
    if (settings.discord_app_id) {
        if (auto app_id = parse_discord_app_id(*settings.discord_app_id)) {
            discord = std::make_shared<DiscordRpc>(*app_id);
            discord->start();
        } else {
            log::warn(kTarget, "Invalid Discord App ID: {}", log::bounded(*settings.discord_app_id));
        }
    }

    NowPlayingRun run{std::move(settings), shared.now_playing, shared.ha_commands, std::move(discord),
                      shared.acoustid, RunTicket(shared.latest_run, run_id), shared.told_playing};
    // A service: the ending stops it with the others, within its bound.
    auto started = app.services().start(
        "now playing", [run = std::move(run), stop = slot->stop.get_token(), running = slot->running](
                           std::stop_token program_stop) mutable {
            RunEnd end{running};
            run_now_playing(std::move(run), stop, program_stop);
        });
    if (!started) {
        slot->running->store(false);
        return fail(started.error().message());
    }
    log::info(kTarget, "Now Playing started");
    return std::string(app::kJsonNull);
}

void stop_now_playing(const NowPlayingShared& shared) {
    auto stop_slot = shared.now_playing_stop->lock();
    auto slot = std::exchange(*stop_slot, std::nullopt);
    if (!slot)
        return;
    if (slot->running->load())
        slot->stop.request_stop();
    log::info(kTarget, "Now Playing stop signal sent");
}

Result<std::string> detect_now_playing(const NowPlayingShared& shared) {
    auto config = config::load_config();
    if (!config)
        return fail(fmt::format("Failed to load config: {}", config.error().message()));
    const auto& settings = config->now_playing;
    if (!settings.audio_device)
        return fail("No audio device configured");
    if (!settings.acoustid_api_key)
        return fail("No AcoustID API key configured");
    std::optional<Result<RecordedAudio>> recorded;
    std::string failure = "unknown failure";
    try {
        recorded.emplace(record_snippet(*settings.audio_device, settings.snippet_duration));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
    }
    if (!recorded)
        return fail(fmt::format("Recording task panicked: {}", failure));
    if (!*recorded)
        return fail(fmt::format("Recording failed: {}", recorded->error().message()));
    auto match = lookup_acoustid(**recorded, *settings.acoustid_api_key, shared.acoustid);
    if (!match)
        return fail(fmt::format("AcoustID failed: {}", match.error().message()));
    if (match->title && match->artist) {
        auto state = shared.now_playing->lock();
        state->track = match->title;
        state->artist = match->artist;
        state->status = "Playing";
    }
    auto text = [](const std::optional<std::string>& value) {
        return value ? OrderedJson(*value) : OrderedJson(nullptr);
    };
    OrderedJson detected{{"track", text(match->title)}, {"artist", text(match->artist)}, {"source", "acoustid"}};
    return json_text::write(detected, json_text::Layout::compact, json_text::BadText::replace);
}

}  // namespace

void register_now_playing_commands(app::CommandRegistry& registry, NowPlayingShared& shared) {
    // Blocking: the reply waits up to 5 s for Discord.
    registry.add("start_now_playing", app::Dispatch::blocking,
                 [shared](app::Application& app, const app::Arguments&) { return start_now_playing(app, shared); });
    registry.add("stop_now_playing", app::Dispatch::task,
                 [shared](app::Application&, const app::Arguments&) -> Result<std::string> {
                     stop_now_playing(shared);
                     return std::string(app::kJsonNull);
                 });
    registry.add("get_now_playing_state", app::Dispatch::task,
                 [state = shared.now_playing](app::Application&, const app::Arguments&) -> Result<std::string> {
                     return now_playing_state_json(state->snapshot());
                 });
    // Blocking: it records for the snippet's length.
    registry.add("detect_now_playing", app::Dispatch::blocking,
                 [shared](app::Application&, const app::Arguments&) { return detect_now_playing(shared); });

    registry.add("get_audio_devices", app::Dispatch::blocking,
                 [](app::Application&, const app::Arguments&) -> Result<std::string> {
                     OrderedJson names = OrderedJson::array();
                     for (auto& name : list_audio_devices())
                         names.push_back(std::move(name));
                     return json_text::write(names, json_text::Layout::compact, json_text::BadText::replace);
                 });

    // Blocking: a restart waits 100 ms for the running meter to let go of
    // its device.
    registry.add("start_audio_meter", app::Dispatch::blocking,
                 [meters = shared.audio_meters](app::Application& app, const app::Arguments& args)
                     -> Result<std::string> {
                     auto device = TRY(args.get<std::string>("deviceName"));
                     meters->start(std::move(device));
                     auto runner = meters->ensure_runner(
                         [&app](app::Service::Body body) { return app.services().start("audio meter", std::move(body)); },
                         [&app](float level) { (void)app.shell().emit(kLevelEvent, json_text::number(level)); });
                     if (!runner)  // the service's own text: "Failed to start audio meter: ..."
                         log::error(kTarget, "{}", runner.error().message());
                     return std::string(app::kJsonNull);
                 });

    registry.add("stop_audio_meter", app::Dispatch::task,
                 [meters = shared.audio_meters](app::Application&, const app::Arguments&) -> Result<std::string> {
                     meters->stop();
                     return std::string(app::kJsonNull);
                 });
}

}  // namespace odb::nowplaying
