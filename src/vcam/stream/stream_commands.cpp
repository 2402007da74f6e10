/*
 * Registers the commands of the stream feature: opening and closing the stream window, starting
 * and stopping the go2rtc relay, and one command for each external player. The relay commands use
 * the relay slot taken from shared.go2rtc_process, and the player commands each hold a copy of the
 * folder list given here. Each command answers with JSON: null, or, for a relay start, the
 * WebSocket address as a JSON string.
 */
#include "vcam/stream/stream_commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "vcam/stream/go2rtc_relay.h"
#include "vcam/stream/stream_window.h"

namespace odb::vcam {

void register_stream_commands(app::CommandRegistry& registry, VcamShared& shared, PlayerFolders player_folders) {
    // Its port and the camera's login are not left to a relay nobody stops;
    // one that may still run is looked at again by the next start.
    (void)end_relay_of_earlier_run();

    registry.add("show_stream_window", app::Dispatch::task,
                 [](app::Application& app, const app::Arguments&) -> Result<std::string> {
                     TRY(show_stream_window(app));
                     return std::string(app::kJsonNull);
                 });
    registry.add("close_stream_window", app::Dispatch::task,
                 [](app::Application& app, const app::Arguments&) -> Result<std::string> {
                     TRY(close_stream_window(app));
                     return std::string(app::kJsonNull);
                 });

    // It waits for the relay to open its listeners: a thread of its own.
    registry.add("start_go2rtc_stream", app::Dispatch::blocking,
                 [relay = shared.go2rtc_process](app::Application& app, const app::Arguments& args)
                     -> Result<std::string> {
                     // A failure to get rtspUrl ends the command before the relay is touched.
                     auto url = TRY(args.get<std::string>("rtspUrl"));
                     return nlohmann::json(TRY(start_go2rtc_stream(app, relay, url))).dump();
                 });
    registry.add("stop_go2rtc_stream", app::Dispatch::task,
                 [relay = shared.go2rtc_process](app::Application&, const app::Arguments&) -> Result<std::string> {
                     stop_go2rtc_stream(relay);
                     return std::string(app::kJsonNull);
                 });

    // The player pointers refer to function-local statics, so they stay valid for as long as the
    // lambdas exist.
    for (auto [name, player] : {std::pair{"open_stream_in_vlc", &vlc_player()},
                                std::pair{"open_stream_in_mpv", &mpv_player()},
                                std::pair{"open_stream_in_ffplay", &ffplay_player()}})
        registry.add(name, app::Dispatch::task,
                     [player, player_folders](app::Application&, const app::Arguments& args) -> Result<std::string> {
                         auto url = TRY(args.get<std::string>("url"));
                         TRY(open_stream_in_player(*player, url, player_folders));
                         return std::string(app::kJsonNull);
                     });
}

}  // namespace odb::vcam
