#include "ha/commands.h"

#include "ha/feature_commands.h"

namespace odb::ha {

void register_ha_commands(app::CommandRegistry& registry, HaShared& shared) {
    register_action_commands(registry, shared);
    register_notification_commands(registry, shared);
    register_profile_commands(registry, shared);
}

}  // namespace odb::ha
