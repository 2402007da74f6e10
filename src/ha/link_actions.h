#pragma once

// What the MQTT session and the command loop hand on to the rest of the
// Home Assistant feature: toast windows, notification sounds and power
// actions. The program's own are in link_services.h; tests put recorders
// in their place.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ha/messages.h"

namespace odb::ha {

struct LinkActions {
    // Opens a toast window and waits until it is up; the error is its text.
    std::function<Result<void>(const Notification&)> show_toast;
    // Starts the notification's sound and returns at once; reports its own problems.
    std::function<void(const Notification&)> play_sound;
    // Starts the power command for "shutdown", "restart", "lock" or "sleep"
    // without waiting for it; other names start nothing.
    std::function<Result<void>(std::string_view action)> execute_action;
};

}  // namespace odb::ha
