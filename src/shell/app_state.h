#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/notifications_config.h"
#include "core/channel.h"
#include "core/shared.h"
#include "ha/messages.h"
#include "nowplaying/now_playing_state.h"
#include "vcam/devices.h"

namespace odb::shell {

// A profile edit waiting for its delayed save.
struct PendingProfileSave {
    config::NotificationProfile profile;
    std::chrono::steady_clock::time_point requested_at;
};

// A child process the program keeps running (the go2rtc relay).
struct ChildProcessHandle {
    int pid = -1;
};

// The one shared state record every command receives. Each field is locked
// only for the moment of an access, and no code holds two at once.
struct AppState {
    SharedHandle<Sender<ha::HaCommand>> ha_commands;
    SharedHandle<std::vector<std::string>> logs;
    SharedHandle<ha::ConnectionStatus> connection_status;
    SharedHandle<std::map<std::string, PendingProfileSave>> pending_profile_saves;
    SharedHandle<std::uint32_t> toast_counter;
    SharedHandle<std::vector<std::string>> active_toasts;
    SharedHandle<std::optional<ChildProcessHandle>> go2rtc_process;
    SharedHandle<vcam::VirtualCameraDevices> virtual_cameras;
    SharedHandle<vcam::FrameSlots> frame_slots;
    SharedHandle<nowplaying::NowPlayingState> now_playing;
    SharedHandle<std::optional<std::stop_source>> now_playing_stop;
    std::shared_ptr<std::atomic<bool>> audio_meter_stop;

    explicit AppState(Sender<ha::HaCommand> ha_command_sender);
};

}  // namespace odb::shell
