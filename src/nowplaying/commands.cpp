#include "nowplaying/commands.h"

#include "app/application.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/log.h"
#include "nowplaying/audio_devices.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr char kLevelEvent[] = "audio-meter-level";

}  // namespace

void register_now_playing_commands(app::CommandRegistry& registry, NowPlayingShared& shared) {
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
