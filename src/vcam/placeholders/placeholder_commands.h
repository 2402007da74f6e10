#pragma once

#include "app/command_registry.h"
#include "vcam/shared.h"

namespace odb::vcam {

// The global placeholder (get_placeholder_image, get_placeholder_image_base64,
// set_placeholder_image, reset_placeholder_image) and the scenes' own
// pictures (get_scene_placeholder_base64, set_scene_placeholder,
// reset_scene_placeholder).
void register_placeholder_commands(app::CommandRegistry& registry, VcamShared& shared);

void register_global_placeholder_commands(app::CommandRegistry& registry, VcamShared& shared);
void register_scene_placeholder_commands(app::CommandRegistry& registry, VcamShared& shared);

}  // namespace odb::vcam
