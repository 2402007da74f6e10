#pragma once

// Processes that must outlive the program (a camera's media source): started
// in a session of their own and handed to init at once, so the program's
// ending neither kills nor has to reap them. They are found again by pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::platform {

// The descriptor number a started program finds `handed` at.
inline constexpr int kHandedDescriptor = 3;

// Starts `program` (a path) with `arguments` in a new session; standard
// input /dev/null, standard output and error appended to `output_file`.
// `handed` (a descriptor of the caller's, -1 for none) is inherited by that
// program alone, as kHandedDescriptor; the caller still owns and closes it.
// The pid of the running program; an error when it could not be started.
Result<pid_t> start_in_own_session(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& output_file, int handed = -1);

// Its argument vector, argv[0] included; empty when it is gone.
std::vector<std::string> process_arguments(pid_t pid);
// The argument vector in the text of /proc/PID/cmdline (NUL after each).
std::vector<std::string> arguments_in_cmdline(std::string_view text);
bool process_alive(pid_t pid);

// What a look at a process can answer: a check that could not be made (no
// handle to be had, /proc unreadable) is no "no".
enum class ProcessAnswer { yes, no, cannot_tell };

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

// Whether an error of opening a handle or reading /proc means the process
// is gone (an answer) rather than that the look failed (no answer).
bool means_gone(int error_number);

}  // namespace odb::platform
