#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Starts the action's system command found on PATH without waiting for it
// (the child is reaped when it ends). An unknown name logs a warning and
// starts nothing. A failure carries the system's reason.
Result<void> execute_action(std::string_view action);

}  // namespace odb::ha
