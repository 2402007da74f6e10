#pragma once

#include <vector>

#include "shell/router.h"

namespace odb::shell {

// show_window, minimize_window, show_splash_window, save_window_state.
const std::vector<Command>& window_commands();

}  // namespace odb::shell
