#include "core/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace odb {

std::string os_error_text(int errno_value) {
    return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

Error os_error(int errno_value) { return Error(os_error_text(errno_value)); }

}  // namespace odb
