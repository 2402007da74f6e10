/*
 * Waits for, signals and ends processes through the pidfd a ProcessHandle holds. Where a poll on
 * the pidfd shows nothing, process_alive asks kill(pid, 0) and then /proc, and a process they show
 * as gone counts as ended. end sends SIGTERM, waits for the grace time, then sends SIGKILL and
 * waits once more. check_process opens the pidfd before running the caller's test and checks it
 * afterwards, so a yes belongs to the process the handle holds.
 */
#include "platform/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/os_error.h"

namespace odb::platform {
namespace {

// After a wait that failed, the next one is made this much later.
constexpr std::chrono::milliseconds kWaitAgainPause{100};

}  // namespace

std::vector<std::string> process_arguments(pid_t pid) {
    return read_process_arguments(pid).value_or(std::vector<std::string>{});
}

bool process_alive(pid_t pid) {
    if (pid <= 0)
        return false;
    // Only ESRCH is a sure no; any other failure, such as EPERM, falls through to /proc, where
    // cannot_tell counts as alive.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    return process_running(pid) != ProcessAnswer::no;
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
    if (pid <= 0)
        return fail("No process to end");
    FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle)
        return std::unexpected(call_error("pidfd_open", errno));
    return ProcessHandle(std::move(handle), pid);
}

// A zero limit polls once without blocking, then asks /proc.
bool ProcessHandle::running() const { return !wait_for_end(std::chrono::milliseconds(0)); }

bool ProcessHandle::wait_for_end(std::optional<std::chrono::milliseconds> limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        pollfd watch{handle_.get(), POLLIN, 0};
        // Without a limit the poll blocks until the pidfd is readable or the poll fails.
        int timeout = -1;
        if (limit) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Capped at 100 ms so that the /proc check below runs at least that often; with 350 ms
            // left the poll waits 100 ms and the loop comes round again.
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        }
        int ready = ::poll(&watch, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0)
            return true;
        // A zombie has ended too, though its pidfd may not say so yet. A
        // failed poll has seen nothing.
        if (!process_alive(pid_))
            return true;
        if (limit && std::chrono::steady_clock::now() >= deadline)
            return false;
        // The pause follows only a failed poll; a poll that timed out has already waited.
        if (ready < 0)
            std::this_thread::sleep_for(kWaitAgainPause);
    }
}

bool ProcessHandle::wait_for_end_or(const FileDescriptor& wake) const {
    for (;;) {
        pollfd watch[2] = {{handle_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int ready = ::poll(watch, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            // A wait that failed (no memory, a lowered descriptor limit)
            // has seen no end: only /proc saying so ends it; else the wait
            // is made again after a pause.
            if (!process_alive(pid_))
                return true;
            std::this_thread::sleep_for(kWaitAgainPause);
            continue;
        }
        // The pidfd is checked first, so when both are ready the end wins over the wake.
        if (watch[0].revents != 0)
            return true;
        if (watch[1].revents != 0)
            return false;
    }
}

Result<void> ProcessHandle::end(std::chrono::milliseconds grace) const {
    // ESRCH means the process has already ended, and the wait below then confirms it instead of
    // the call failing.
    if (::syscall(SYS_pidfd_send_signal, handle_.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
        return std::unexpected(call_error("pidfd_send_signal", errno));
    if (wait_for_end(grace))
        return {};
    (void)::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0);
    if (wait_for_end(grace))
        return {};
    return fail("The process did not end");
}

Result<void> ProcessHandle::signal(int signal_number) const {
    if (::syscall(SYS_pidfd_send_signal, handle_.get(), signal_number, nullptr, 0) != 0)
        return std::unexpected(call_error("pidfd_send_signal", errno));
    return {};
}

Result<void> end_process(pid_t pid, std::chrono::milliseconds grace) {
    auto handle = TRY(ProcessHandle::open(pid));
    return handle.end(grace);
}

CheckedProcess check_process(pid_t pid, const std::function<ProcessAnswer(pid_t)>& is_it) {
    if (pid <= 0)
        return {};
    FileDescriptor opened(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!opened)
        return {means_gone(errno) ? ProcessAnswer::no : ProcessAnswer::cannot_tell, std::nullopt};
    ProcessHandle handle(std::move(opened), pid);
    const ProcessAnswer answer = is_it(pid);
    if (answer != ProcessAnswer::yes)
        return {answer, std::nullopt};
    // Checked after the test, so a process that ended meanwhile, its pid perhaps taken by another,
    // is not returned as yes.
    if (!handle.running())
        return {};
    return {ProcessAnswer::yes, std::move(handle)};
}

}  // namespace odb::platform
