#pragma once

#include <optional>
#include <vector>

#include "core/error.h"
#include "app/application.h"

namespace odb::shell {

// Runs once on the main thread after the shell created the main window and
// the tray icon: splash, settings, tray menu, saved window place, config,
// channels, shared state, default placeholder, background tasks.
Result<void> setup_app(app::Application& app);

// Where the main window goes: its saved place when any monitor shows part of
// it (or no monitor is known), else centred in the primary monitor's work area.
platform::PhysicalPosition place_on_a_monitor(const platform::PhysicalRect& saved,
                                              const std::vector<platform::Monitor>& monitors,
                                              const std::optional<platform::Monitor>& primary);

// The monitor a saved place and size covers whole, if any: such a window is
// restored maximised, for window managers take an undecorated window of a
// monitor's size for a full-screen one (metacity makes it full screen, and
// nothing the user does undoes it).
std::optional<platform::Monitor> monitor_covered_by(const platform::PhysicalRect& saved,
                                                    const std::vector<platform::Monitor>& monitors);

// The options of the main window the shell creates before setup.
platform::WindowOptions main_window_options();

}  // namespace odb::shell
