#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace odb {

// The system's description of an errno value followed by its number,
// e.g. "Is a directory (os error 21)": the form the configuration files'
// errors have, where nothing else may stand in the text.
std::string os_error_text(int errno_value);

// An Error for a failed system call, carrying the os_error_text as message.
Error os_error(int errno_value);

// A failed system call that names itself, for every error whose text no
// file's rules fix: "open: No such file or directory (os error 2)".
std::string call_error_text(std::string_view call, int errno_value);
Error call_error(std::string_view call, int errno_value);

}  // namespace odb
