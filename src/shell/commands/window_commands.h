#pragma once

#include <vector>

#include "app/command_registry.h"

namespace odb::shell {

// show_window, minimize_window, show_splash_window, save_window_state.
void register_window_commands(app::CommandRegistry& registry);

}  // namespace odb::shell
