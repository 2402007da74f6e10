#pragma once

#include <atomic>
#include <vector>

#include "app/command_registry.h"

namespace odb::shell {

// Managed by setup: set when the start minimised the main window, so that the
// page's show_window at the end of the start closes the splash and leaves the
// window minimised. Only that first call is held back; the tray, a second
// start and later calls show the window.
struct StartMinimized {
    std::atomic<bool> pending{false};
};

// show_window, minimize_window, show_splash_window, save_window_state.
void register_window_commands(app::CommandRegistry& registry);

}  // namespace odb::shell
