#include "ha/power_actions.h"

#include <fmt/format.h>

#include "core/log.h"
#include "platform/process.h"

namespace odb::ha {
namespace {
constexpr char kTarget[] = "app_lib::actions";
}

std::optional<PowerCommand> power_command(std::string_view action) {
    // systemd-logind does what the desktop's own power menu does.
    if (action == "sleep")
        return PowerCommand{"sleep", "systemctl", {"suspend"}};
    if (action == "lock")
        return PowerCommand{"lock", "loginctl", {"lock-session"}};
    if (action == "restart")
        return PowerCommand{"restart", "systemctl", {"reboot"}};
    if (action == "shutdown")
        return PowerCommand{"shutdown", "systemctl", {"poweroff"}};
    return std::nullopt;
}

std::optional<HaCommand> power_message(std::string_view action) {
    if (action == "shutdown")
        return command::Shutdown{};
    if (action == "restart")
        return command::Restart{};
    if (action == "lock")
        return command::Lock{};
    if (action == "sleep")
        return command::Sleep{};
    return std::nullopt;
}

bool action_allowed(const config::ActionsConfig& actions, std::string_view action) {
    if (action == "shutdown")
        return actions.allow_shutdown;
    if (action == "restart")
        return actions.allow_restart;
    if (action == "lock")
        return actions.allow_lock;
    return action == "sleep" && actions.allow_sleep;
}

Result<void> execute_action(std::string_view action) {
    auto power = power_command(action);
    if (!power) {
        log::warn(kTarget, "Unknown action: {}", action);
        return {};
    }
    // Read now, not at start: a switch turned off stops the next action.
    auto config = config::load_config();
    if (!config)
        return fail(fmt::format("System action '{}' refused: Failed to load config: {}", action,
                                config.error().message()));
    if (!action_allowed(config->actions, action))
        return fail(fmt::format("System action '{}' is not allowed by the settings", action));
    log::info(kTarget, "Executing {} command", power->action);
    platform::ProcessOptions options;
    options.program = std::string(power->program);
    options.arguments = power->arguments;
    options.log_target = kTarget;
    TRY(platform::Process::start(std::move(options)));
    return {};
}

}  // namespace odb::ha
