#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace odb::platform {

// The arguments the process was started with, argv[0] first
// (/proc/self/cmdline).
Result<std::vector<std::string>> program_arguments();

// Replaces the process with a new run of the program's executable file
// (its path; /proc/self/exe only when no file is there) with `arguments`
// (argv[0] first) and the current environment; returns only on failure.
Result<void> exec_program(const std::vector<std::string>& arguments);

// exec_program(program_arguments()): a new start of the same program in
// this process. Release what a new start must claim (the single-instance
// guard) before calling it.
Result<void> restart_process();

}  // namespace odb::platform
