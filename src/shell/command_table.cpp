/*
 * Gathers every command into one registry, and each feature's registration receives only its own
 * part of the shared state.
 */
#include "shell/command_table.h"

#include "ha/commands.h"
#include "nowplaying/commands.h"
#include "shell/commands/config_commands.h"
#include "shell/commands/update_commands.h"
#include "shell/commands/window_commands.h"
#include "vcam/commands.h"

namespace odb::shell {

// Commands are added in the order of these calls: the shell's three groups first, then the link's,
// the cameras' and now-playing's.
app::CommandRegistry build_command_registry(AppState& state) {
    app::CommandRegistry registry;
    register_config_commands(registry, state.ha);
    register_update_commands(registry);
    register_window_commands(registry);
    ha::register_ha_commands(registry, state.ha);
    vcam::register_vcam_commands(registry, state.vcam);
    nowplaying::register_now_playing_commands(registry, state.nowplaying);
    return registry;
}

}  // namespace odb::shell
