#include "ha/power_actions.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace odb::ha {
namespace {

constexpr char kTarget[] = "app_lib::actions";
// More than any power command says when it fails.
constexpr std::size_t kMessageLimit = 4096;

// What the child writes until it closes its output or `deadline` passes.
std::string read_until(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string said;
    char buffer[1024];
    while (said.size() < kMessageLimit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(count, kMessageLimit - said.size())));
    }
    return said;
}

// The lines of what a command said, trimmed, empty ones left out.
std::vector<std::string> said_lines(const std::string& said) {
    std::vector<std::string> lines;
    auto text = utf8::lossy(said);
    for (std::size_t at = 0; at <= text.size();) {
        auto end = std::min(text.find('\n', at), text.size());
        auto line = text.substr(at, end - at);
        auto first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos)
            lines.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
        at = end + 1;
    }
    return lines;
}

}  // namespace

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

Result<void> execute_action(std::string_view action, std::chrono::milliseconds verdict) {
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
    options.output = platform::ProcessOutput::pipe;
    options.errors_with_output = true;
    const auto deadline = std::chrono::steady_clock::now() + verdict;
    auto process = TRY(platform::Process::start(std::move(options)));
    auto lines = said_lines(read_until(process.output_fd(), deadline));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = process.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status || status->success()) {
        for (const auto& line : lines)
            log::info(kTarget, "{}", line);
        return {};
    }
    if (lines.empty())
        return fail(fmt::format("{} {} ended with {}", power->program, fmt::join(power->arguments, " "),
                                status->text()));
    return fail(fmt::format("{}", fmt::join(lines, " ")));
}

}  // namespace odb::ha
