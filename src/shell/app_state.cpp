/*
 * Builds the shared state record at start-up. The command sender is moved into its own shared
 * handle, and every other handle starts empty or zero, so each feature finds its handle present
 * before it first writes to it.
 */
#include "shell/app_state.h"

namespace odb::shell {

// audio_meter_stop is a plain shared atomic flag rather than a shared handle, and it starts false.
AppState::AppState(Sender<ha::HaCommand> ha_command_sender)
    : ha_commands(make_shared_handle<Sender<ha::HaCommand>>(std::move(ha_command_sender))),
      logs(make_shared_handle<std::vector<std::string>>()),
      connection_status(make_shared_handle<ha::ConnectionStatus>()),
      pending_profile_saves(make_shared_handle<std::map<std::string, PendingProfileSave>>()),
      toast_counter(make_shared_handle<std::uint32_t>(0u)),
      active_toasts(make_shared_handle<std::vector<std::string>>()),
      go2rtc_process(make_shared_handle<std::optional<ChildProcessHandle>>()),
      virtual_cameras(make_shared_handle<vcam::VirtualCameraDevices>()),
      frame_slots(make_shared_handle<vcam::FrameSlots>()),
      now_playing(make_shared_handle<nowplaying::NowPlayingState>()),
      now_playing_stop(make_shared_handle<std::optional<std::stop_source>>()),
      audio_meter_stop(std::make_shared<std::atomic<bool>>(false)) {}

}  // namespace odb::shell
