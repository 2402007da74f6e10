#pragma once

#include "app/command_registry.h"
#include "vcam/shared.h"

namespace odb::vcam {

// Adds the scene, frame, placeholder and stream commands with the state
// they work on.
void register_vcam_commands(app::CommandRegistry& registry, VcamShared& shared);

}  // namespace odb::vcam
