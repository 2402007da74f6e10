#pragma once

#include <string_view>

#include "core/error.h"

namespace odb::vcam {

// A scene id names files in the app-data folder (placeholder_{id}.png), so
// it must be one plain file-name component: not empty, not "." or "..", no
// "/" and no NUL. Error: "Invalid scene id: {}".
Result<void> check_scene_id(std::string_view scene_id);

}  // namespace odb::vcam
