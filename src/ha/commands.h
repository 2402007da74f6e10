#pragma once

#include "app/command_registry.h"
#include "ha/shared.h"

namespace odb::ha {

// Adds the Home Assistant link's commands (toasts, notifications, profiles,
// power actions) with the state they work on.
void register_ha_commands(app::CommandRegistry& registry, HaShared& shared);

}  // namespace odb::ha
