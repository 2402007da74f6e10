#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"
#include "app/application.h"

namespace odb::shell {

// Shows and focuses the main window; either request may fail alone.
void show_and_focus_main(app::Application& app);

void on_tray_icon_event(app::Application& app);
void on_tray_menu_event(app::Application& app, const std::string& item_id);
void on_second_instance(app::Application& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);
// The shell's own window events: every window's events are
// logged, the main window hides to the tray on close, other windows close.
// Returns the listeners added.
std::vector<platform::Shell::ListenerId> register_window_event_listeners(app::Application& app);

// Logs the request and ends the program with code 0 (shutdown.h).
void quit_application(app::Application& app);

}  // namespace odb::shell
