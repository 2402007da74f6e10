#pragma once

#include <sys/resource.h>

#include "core/error.h"

namespace odb::platform {

// Raises the soft limit on open descriptors to the hard limit, so the
// bridge's connections are bounded by its own rules and not by a desktop's
// default of 1024. Returns the limit now in force.
Result<rlim_t> raise_descriptor_limit();

}  // namespace odb::platform
