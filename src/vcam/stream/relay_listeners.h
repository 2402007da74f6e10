#pragma once

// Which addresses a relay listens on: read from /proc, to tell the relay's
// own listener from another program's on its port.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace odb::vcam {

// The local addresses ("127.0.0.1:1984", "[::1]:80") of the listening TCP
// sockets that the process holds among its descriptors.
Result<std::vector<std::string>> listening_addresses_of(pid_t pid);

}  // namespace odb::vcam
