#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/notifications_config.h"
#include "core/channel.h"
#include "core/shared.h"
#include "ha/messages.h"
#include "ha/toasts.h"

namespace odb::ha {

// A profile edit waiting for its delayed save.
struct PendingProfileSave {
    config::NotificationProfile profile;
    std::chrono::steady_clock::time_point requested_at;
};

// The state of the Home Assistant link that other code reaches: the
// command sender, the log list and connection status the status forwarder
// keeps, the delayed profile saves, and the open toasts. Each handle is
// locked only for the moment of an access.
struct HaShared {
    SharedHandle<Sender<HaCommand>> ha_commands;
    SharedHandle<std::vector<std::string>> logs;
    SharedHandle<ConnectionStatus> connection_status;
    SharedHandle<std::map<std::string, PendingProfileSave>> pending_profile_saves;
    SharedHandle<std::uint32_t> toast_counter;
    SharedHandle<std::vector<std::string>> active_toasts;
    SharedHandle<ToastTurns> toast_turns;
    // The action of the countdown on screen until the page confirms or
    // cancels it; a countdown window closed without either (the window
    // manager's close) cancels it.
    SharedHandle<std::optional<std::string>> countdown_action;
    // What to state on the now_playing topic at each link-up, set by the
    // composition: none while music detection has a track playing, whose
    // payload stands.
    std::function<std::optional<std::string>()> now_playing_at_link{};

    explicit HaShared(Sender<HaCommand> command_sender)
        : ha_commands(make_shared_handle<Sender<HaCommand>>(std::move(command_sender))),
          logs(make_shared_handle<std::vector<std::string>>()),
          connection_status(make_shared_handle<ConnectionStatus>()),
          pending_profile_saves(make_shared_handle<std::map<std::string, PendingProfileSave>>()),
          toast_counter(make_shared_handle<std::uint32_t>(0u)),
          active_toasts(make_shared_handle<std::vector<std::string>>()),
          toast_turns(make_shared_handle<ToastTurns>()),
          countdown_action(make_shared_handle<std::optional<std::string>>()) {}

    ToastBook toast_book() const { return {toast_counter, active_toasts, toast_turns}; }
};

}  // namespace odb::ha
