#pragma once

// What the MQTT session and the command loop hand on to the rest of the
// Home Assistant feature: toast windows, notification sounds and power
// actions. The program's own are in link_services.h; tests put recorders
// in their place.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ha/messages.h"

namespace odb::ha {

// A power command that had not ended when its verdict was due: a shutdown
// held by a polkit dialog may still fail long after.
struct RunningCommand {
    // Waits for its end: success when it ended well, else its failure in
    // execute_action's words; none when `stop` came first.
    std::function<std::optional<Result<void>>(std::stop_token)> outcome;
};

// A started command that ended well (`running` empty) or still runs.
struct ActionStarted {
    std::optional<RunningCommand> running;
};

struct LinkActions {
    // Opens a toast window and waits until it is up, or puts it in line when
    // the screen holds no more; the error is its text. `when_opened` runs
    // once the toast has had its turn, even when it could not be opened: at
    // once, or when a place comes free.
    std::function<Result<void>(const Notification&, std::function<void()> when_opened)> show_toast;
    // Starts the notification's sound and returns at once; reports its own problems.
    std::function<void(const Notification&)> play_sound;
    // Runs the power command for "shutdown", "restart", "lock" or "sleep",
    // waiting a bounded time for its verdict (power_actions.h); other names
    // start nothing.
    std::function<Result<ActionStarted>(std::string_view action)> execute_action;
};

// Shows a notification: its toast first, then its sound once the toast has
// its turn, so a toast that waits for a place does not sound before it is
// there; a toast that cannot be opened does not stop its sound.
void show_toast_then_sound(const LinkActions& actions, const Notification& notification);

}  // namespace odb::ha
