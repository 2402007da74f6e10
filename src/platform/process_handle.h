#pragma once

// One process named by a handle (a pidfd) and what counts as "ours": the
// checks of /proc are made through process_facts.h while the handle holds
// the process, so a yes is of the very process a signal will reach.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"
#include "platform/process_facts.h"

namespace odb::platform {

// Its argument vector, argv[0] included; empty when it is gone.
std::vector<std::string> process_arguments(pid_t pid);
// False only once it is known to have ended: a process /proc cannot be read
// for (a full descriptor table) is taken as still running.
bool process_alive(pid_t pid);

struct CheckedProcess;

// A handle on one process (a pidfd): it keeps naming that process after it
// ends, so a signal sent through it can never reach a process that took the
// pid over. A check of /proc/PID made after `open` and followed by a
// `running()` that is still true was a check of this very process.
class ProcessHandle {
public:
    static Result<ProcessHandle> open(pid_t pid);

    pid_t pid() const { return pid_; }
    bool running() const;
    // Blocks until the process has ended (or `limit` has passed: false).
    bool wait_for_end(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
    // Blocks until the process has ended (true) or `wake` is readable (false).
    bool wait_for_end_or(const FileDescriptor& wake) const;
    // SIGTERM, then SIGKILL after `grace`; waits (as long again) for the end.
    // An error when it could not be signalled or did not end.
    Result<void> end(std::chrono::milliseconds grace) const;
    // Sends `signal_number` to this process; an error (ESRCH) once it has ended.
    Result<void> signal(int signal_number) const;

private:
    friend CheckedProcess check_process(pid_t pid, const std::function<ProcessAnswer(pid_t)>& is_it);
    ProcessHandle(FileDescriptor handle, pid_t pid) : handle_(std::move(handle)), pid_(pid) {}
    FileDescriptor handle_;
    pid_t pid_ = 0;
};

// The same through a handle opened here.
Result<void> end_process(pid_t pid, std::chrono::milliseconds grace);

struct CheckedProcess {
    ProcessAnswer answer = ProcessAnswer::no;
    std::optional<ProcessHandle> handle;  // with yes
};

// A handle is opened on `pid` first, then `is_it` looks at /proc, then the
// handle must still say the process runs: a yes was a check of the process
// the handle names, so a signal sent through it reaches that one or none.
CheckedProcess check_process(pid_t pid, const std::function<ProcessAnswer(pid_t)>& is_it);

}  // namespace odb::platform
