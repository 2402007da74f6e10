#pragma once

#include "core/error.h"
#include "app/application.h"

namespace odb::shell {

// Runs once on the main thread after the shell created the main window and
// the tray icon: splash, settings, tray menu, saved window place, config,
// channels, shared state, default placeholder, background tasks.
Result<void> setup_app(app::Application& app);

// The options of the main window the shell creates before setup.
platform::WindowOptions main_window_options();

}  // namespace odb::shell
