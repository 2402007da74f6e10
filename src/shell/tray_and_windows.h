#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"
#include "shell/application.h"

namespace odb::shell {

// Shows and focuses the main window; either request may fail alone.
void show_and_focus_main(Application& app);

void on_tray_icon_event(Application& app);
void on_tray_menu_event(Application& app, const std::string& item_id);
void on_second_instance(Application& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);
void handle_window_event(Application& app, const std::string& label, platform::WindowEvent& event);

// Writes the running cameras' placeholders and exits with code 0.
void quit_application(Application& app);

}  // namespace odb::shell
