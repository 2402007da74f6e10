#pragma once

#include "app/command_registry.h"
#include "shell/app_state.h"

namespace odb::shell {

// Every command of the program: the shell's own, then each feature's,
// registered with the state they work on.
app::CommandRegistry build_command_registry(AppState& state);

}  // namespace odb::shell
