#pragma once

#include <string>

#include "core/error.h"

namespace odb::platform {

// The machine's own host name without its domain: gethostname() up to the
// first ".", as UTF-8 (bytes that are not UTF-8 become U+FFFD). It keeps
// its case.
Result<std::string> physical_host_name();

}  // namespace odb::platform
