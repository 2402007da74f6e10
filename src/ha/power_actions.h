#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "ha/link_actions.h"
#include "ha/messages.h"

namespace odb::ha {

// The system command one power action runs, each argument separate.
struct PowerCommand {
    std::string_view action;  // "shutdown", "restart", "lock", "sleep"
    std::string_view program;
    std::vector<std::string> arguments;
};

// The command of an action name (compared byte for byte); none otherwise.
std::optional<PowerCommand> power_command(std::string_view action);

// The message confirm_action sends for an action name; none otherwise.
std::optional<HaCommand> power_message(std::string_view action);

// Whether the `allow_*` switch of a known action is on.
bool action_allowed(const config::ActionsConfig& actions, std::string_view action);

// How long a power command is given to say that it failed. `systemctl
// poweroff` and `reboot` return once the job is queued, or at once with
// their error; `systemctl suspend` returns only after the resume, so one
// still running at this bound is under way.
inline constexpr std::chrono::milliseconds kPowerCommandVerdict{5000};

// Runs the action's system command found on PATH and waits up to `verdict`
// for its end (the child is reaped whenever it ends). An unknown name logs
// a warning and starts nothing. Every road to a power action ends here, so
// this is where config.toml is asked: an action it does not allow (or a
// config.toml that cannot be read) fails with "System action '{}' is not
// allowed by the settings" (or "System action '{}' refused: Failed to load
// config: {}") and starts nothing. A command that cannot be started fails
// with the system's reason; one that ends unsuccessfully within `verdict`
// fails with what it said on its standard error or output (its exit status
// when it said nothing). Success: it ended well, or still runs at the bound
// (then `running` watches it on).
Result<ActionStarted> execute_action(std::string_view action,
                                     std::chrono::milliseconds verdict = kPowerCommandVerdict);

}  // namespace odb::ha
