#pragma once

#include "ha/shared.h"
#include "nowplaying/now_playing_loop.h"
#include "nowplaying/shared.h"
#include "vcam/shared.h"

namespace odb::shell {

// The one shared state record, made at start-up and managed by the
// application: twelve handles, each owned by the feature that keeps it
// (in this order: ha_commands, logs, connection_status,
// pending_profile_saves, toast_counter, active_toasts; go2rtc_process,
// virtual_cameras, frame_slots; now_playing, now_playing_stop,
// audio_meter_stop). No code holds two of them at once, except where a
// feature says so.
struct AppState {
    ha::HaShared ha;
    vcam::VcamShared vcam;
    nowplaying::NowPlayingShared nowplaying;

    explicit AppState(Sender<ha::HaCommand> ha_command_sender) : ha(std::move(ha_command_sender)) {
        nowplaying.ha_commands = ha.ha_commands;  // the detection loop publishes through the link
        // A link that comes up while nothing plays says so: an earlier run
        // that ended without its idle payload may have left "playing".
        ha.now_playing_at_link = [told_playing = nowplaying.told_playing]() -> std::optional<std::string> {
            if (told_playing->load())
                return std::nullopt;
            return nowplaying::idle_payload();
        };
        vcam.logs = ha.logs;
    }
};

}  // namespace odb::shell
