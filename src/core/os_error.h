#pragma once

#include <string>

#include "core/error.h"

namespace odb {

// The system's description of an errno value followed by its number,
// e.g. "Is a directory (os error 21)".
std::string os_error_text(int errno_value);

// An Error for a failed system call, carrying the os_error_text as message.
Error os_error(int errno_value);

}  // namespace odb
