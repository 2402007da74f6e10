#pragma once

#include <string>

#include "core/error.h"

namespace odb::platform {

// Opens an address with the desktop's default handler for its scheme (the
// web browser for http and https). The address is handed over as one piece
// of data; no shell ever sees it.
Result<void> open_uri_with_default_handler(const std::string& uri);

}  // namespace odb::platform
