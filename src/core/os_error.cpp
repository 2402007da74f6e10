/*
 * Formats errno values: os_error_text gives strerror's description followed by the number in
 * parentheses, call_error_text puts the failed call's name in front, and each Error wraps the
 * matching text.
 */
#include "core/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace odb {

std::string os_error_text(int errno_value) {
    return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

Error os_error(int errno_value) { return Error(os_error_text(errno_value)); }

std::string call_error_text(std::string_view call, int errno_value) {
    return fmt::format("{}: {}", call, os_error_text(errno_value));
}

Error call_error(std::string_view call, int errno_value) { return Error(call_error_text(call, errno_value)); }

}  // namespace odb
