#pragma once

// Processes that must outlive the program (a camera's media source): started
// in a session of their own and handed to init at once, so the program's
// ending neither kills nor has to reap them. They are found again by pid
// (process_handle.h).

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
#include "platform/process_handle.h"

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

}  // namespace odb::platform
