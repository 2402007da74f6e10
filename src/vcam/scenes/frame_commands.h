#pragma once

// The frame road: send_virtual_frame drops a scene's encoded picture into its
// camera's pending-frame slot, stop_virtual_output writes its idle picture.

#include "app/command_registry.h"
#include "vcam/shared.h"

namespace odb::vcam {

void register_frame_commands(app::CommandRegistry& registry, VcamShared& shared);

}  // namespace odb::vcam
