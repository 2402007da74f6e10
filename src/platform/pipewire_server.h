#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace odb::platform {

// Asks the PipeWire server this user's clients reach (PIPEWIRE_REMOTE, or
// the default socket in the runtime folder) for its version; an error when
// none answers within `limit` (kind unreachable; any other kind is a
// failure of this process, such as no memory for the client).
Result<std::string> pipewire_server_version(std::chrono::milliseconds limit);

}  // namespace odb::platform
