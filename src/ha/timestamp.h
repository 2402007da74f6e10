#pragma once

#include <chrono>
#include <string>

namespace odb::ha {

// RFC 3339 in UTC with the offset written "+00:00": a fraction only when
// there are nanoseconds, with 3, 6 or 9 digits, whichever is exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace odb::ha
