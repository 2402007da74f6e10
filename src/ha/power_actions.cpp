/*
 * Maps power action names to system commands and runs them with a bounded wait for a verdict.
 * execute_action checks config.toml, starts the command with its output piped and reads what it
 * says until the deadline. It then either judges the exit through verdict_of or hands the
 * still-running process to watch, which checks it in 200 ms slices until it ends or a stop is
 * asked. read_until and said_lines gather and tidy the child's words for the error message.
 */
#include "ha/power_actions.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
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

// Appends what the child writes to `said` until it closes its output
// (true) or `deadline` passes (false).
bool read_until(int fd, std::chrono::steady_clock::time_point deadline, std::string& said) {
    char buffer[1024];
    for (;;) {
        // The time left, rounded down to whole milliseconds; at 0 ms or less the deadline has
        // passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        // A signal interrupted the wait, so it is retried with the time then left.
        if (polled < 0 && errno == EINTR)
            continue;
        // A timeout (0) means the deadline passed and returns false; a poll error (negative) is
        // treated like closed output and returns true, so the caller stops reading.
        if (polled <= 0)
            return polled < 0;
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return true;
        // Read on past the limit, so a chatty child never blocks on its pipe.
        if (said.size() < kMessageLimit)
            said.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(count), kMessageLimit - said.size()));
    }
}

// The lines of what a command said, trimmed, empty ones left out.
std::vector<std::string> said_lines(const std::string& said) {
    std::vector<std::string> lines;
    auto text = utf8::lossy(said);
    // at <= size lets a text without a final newline yield its last line: "a\nb" gives "a", then
    // at 2 gives "b", and at 4 the loop ends.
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

// The verdict on a command that has ended.
Result<void> verdict_of(const PowerCommand& power, const platform::ExitStatus& status, const std::string& said) {
    auto lines = said_lines(said);
    if (status.success()) {
        for (const auto& line : lines)
            log::info(kTarget, "{}", line);
        return {};
    }
    // When nothing was said, the message names the program, its arguments and status.text();
    // otherwise all lines are joined by single spaces.
    if (lines.empty())
        return fail(fmt::format("{} {} ended with {}", power.program, fmt::join(power.arguments, " "), status.text()));
    return fail(fmt::format("{}", fmt::join(lines, " ")));
}

// Watches a command past its bound until it ends, in short slices so a
// stop is seen soon.
RunningCommand watch(PowerCommand power, platform::Process process, std::string said, bool closed) {
    // The state sits behind a shared_ptr captured by the callable, so every copy of it works on
    // one process, one buffer and one closed flag.
    auto watched = std::make_shared<std::tuple<PowerCommand, platform::Process, std::string, bool>>(
        std::move(power), std::move(process), std::move(said), closed);
    return RunningCommand{[watched](std::stop_token stop) -> std::optional<Result<void>> {
        auto& [power, process, said, closed] = *watched;
        constexpr std::chrono::milliseconds kSlice{200};
        while (!stop.stop_requested()) {
            // While the output is open, the read itself uses up the slice; once it is closed,
            // wait_for waits the slice instead, so each turn of the loop lasts about 200 ms.
            if (!closed)
                closed = read_until(process.output_fd(), std::chrono::steady_clock::now() + kSlice, said);
            if (auto status = process.wait_for(closed ? kSlice : std::chrono::milliseconds(0))) {
                // What it said just before it ended.
                if (!closed)
                    read_until(process.output_fd(), std::chrono::steady_clock::now() + kSlice, said);
                return verdict_of(power, *status, said);
            }
        }
        // A stop asked before the command ended gives no verdict.
        return std::nullopt;
    }};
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

Result<ActionStarted> execute_action(std::string_view action, std::chrono::milliseconds verdict) {
    auto power = power_command(action);
    // An unknown name is not an error: the result is empty and no process is started.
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
    // One deadline bounds the read and the wait together; the wait gets only what the read left
    // over, and never less than zero.
    const auto deadline = std::chrono::steady_clock::now() + verdict;
    auto process = TRY(platform::Process::start(std::move(options)));
    std::string said;
    // The output is read before the wait, so the child never blocks on a full pipe while it is
    // being waited for.
    bool closed = read_until(process.output_fd(), deadline, said);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = process.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        log::info(kTarget, "The {} command still runs after {} ms: watching it", power->action, verdict.count());
        // Still running at the bound counts as started; what it said so far, and whether its
        // output closed, pass on to the watcher.
        return ActionStarted{watch(*power, std::move(process), std::move(said), closed)};
    }
    TRY(verdict_of(*power, *status, said));
    return ActionStarted{};
}

}  // namespace odb::ha
