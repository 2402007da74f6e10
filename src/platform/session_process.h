#pragma once

// Processes that must outlive the program (a camera's media source): started
// in a session of their own and handed to init at once, so the program's
// ending neither kills nor has to reap them. They are found again by pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::platform {

// Starts `program` (a path) with `arguments` in a new session; standard
// input /dev/null, standard output and error appended to `output_file`.
// The pid of the running program; an error when it could not be started.
Result<pid_t> start_in_own_session(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& output_file);

// The executable a live process runs, none when it is gone (or a zombie).
std::optional<std::filesystem::path> process_executable(pid_t pid);
// Its argument vector, argv[0] included; empty when it is gone.
std::vector<std::string> process_arguments(pid_t pid);
bool process_alive(pid_t pid);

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
    // SIGTERM, then SIGKILL after `grace`; waits (as long again) for the end.
    // An error when it could not be signalled or did not end.
    Result<void> end(std::chrono::milliseconds grace) const;
    // Sends `signal_number` to this process; an error (ESRCH) once it has ended.
    Result<void> signal(int signal_number) const;

private:
    ProcessHandle(FileDescriptor handle, pid_t pid) : handle_(std::move(handle)), pid_(pid) {}
    FileDescriptor handle_;
    pid_t pid_ = 0;
};

// The same through a handle opened here.
Result<void> end_process(pid_t pid, std::chrono::milliseconds grace);

}  // namespace odb::platform
