#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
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

// Starts the action's system command found on PATH without waiting for it
// (the child is reaped when it ends). An unknown name logs a warning and
// starts nothing. Every road to a power action ends here, so this is where
// config.toml is asked: an action it does not allow (or a config.toml that
// cannot be read) fails with "System action '{}' is not allowed by the
// settings" (or "System action '{}' refused: Failed to load config: {}")
// and starts nothing. Otherwise a failure carries the system's reason.
Result<void> execute_action(std::string_view action);

}  // namespace odb::ha
