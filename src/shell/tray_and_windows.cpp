/*
 * Connects tray clicks, tray menu items, second launches and window events to the main window.
 * Every path that shows the window goes through show_and_focus_main, which does nothing when no
 * "main" window exists; the tray's quit item ends the program through end_program with code 0.
 * register_window_event_listeners adds four shell listeners and returns their ids. The main-window
 * listener vetoes close requests and hides the window instead, and a catch-all listener reads
 * close_prevented to log the closes that were not vetoed.
 */
#include "shell/tray_and_windows.h"

#include "core/log.h"
#include "shell/shutdown.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";

}  // namespace

void show_and_focus_main(app::Application& app) {
    auto& shell = app.shell();
    // The show and focus results are discarded, so a failure of either one is silent.
    if (!shell.has_window("main"))
        return;
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
}

void on_tray_icon_event(app::Application& app) {
    show_and_focus_main(app);
    log::info(kTarget, "Window restored from tray click");
}

void on_tray_menu_event(app::Application& app, const std::string& item_id) {
    // Any other item id is ignored.
    if (item_id == "show") {
        show_and_focus_main(app);
        log::info(kTarget, "Window restored from tray");
    } else if (item_id == "quit") {
        quit_application(app);
    }
}

void on_second_instance(app::Application& app, const std::vector<std::string>&, const std::string&) {
    show_and_focus_main(app);
}

void quit_application(app::Application& app) {
    log::info(kTarget, "Quit requested from tray");
    end_program(app, 0);
}

std::vector<platform::Shell::ListenerId> register_window_event_listeners(app::Application& app) {
    using Kind = platform::WindowEventKind;
    auto& shell = app.shell();
    std::vector<platform::Shell::ListenerId> added;
    // What happens to every window, as the log tells it.
    added.push_back(shell.on_window_events_with_prefix("", [](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == Kind::close_requested)
            log::info(kTarget, "CloseRequested event for window: {}", label);
        else if (event.kind == Kind::destroyed)
            log::info(kTarget, "🔥 Window DESTROYED: {}", label);
        else if (event.kind == Kind::focus_changed)
            log::info(kTarget, "Window {} focus changed: {}", label, event.focused);
    }));
    // The main window is never closed by the user: it goes to the tray.
    added.push_back(shell.on_window_event("main", [&app](const std::string&, platform::WindowEvent& event) {
        if (event.kind != Kind::close_requested)
            return;
        // Vetoing keeps the main window in existence while it is hidden; the hide result is
        // ignored.
        event.prevent_close();
        (void)app.shell().hide_window("main");
        log::info(kTarget, "Main window hidden to tray — virtual cameras remain active");
    }));
    // Reads close_prevented, which the main-window listener sets only for "main"; any other
    // window's close is not vetoed here and is only logged.
    added.push_back(shell.on_window_events_with_prefix("", [](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == Kind::close_requested && !event.close_prevented)
            log::info(kTarget, "Ignoring close event for window: {}", label);
    }));
    // The toasts restack themselves on the same event (ha::watch_toast_windows).
    added.push_back(shell.on_window_events_with_prefix("toast_", [](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == Kind::destroyed)
            log::info(kTarget, "Toast window destroyed manually: {}", label);
    }));
    return added;
}

}  // namespace odb::shell
