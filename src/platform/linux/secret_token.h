#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::platform {

// A random token from the kernel's generator, as lower-case hex digits.
Result<std::string> random_token(std::size_t byte_count = 32);

// Compares in time that depends on the length only, not on where the two differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace odb::platform
