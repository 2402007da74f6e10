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

// SIGTERM, then SIGKILL after `grace`; waits (as long again) for the end.
// An error when it could not be signalled or did not end.
Result<void> end_process(pid_t pid, std::chrono::milliseconds grace);

}  // namespace odb::platform
