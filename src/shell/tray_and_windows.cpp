#include "shell/tray_and_windows.h"

#include <chrono>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "shell/app_state.h"
#include "vcam/placeholder.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr int kQuitLockTries = 50;
constexpr auto kQuitLockPause = std::chrono::milliseconds(10);

}  // namespace

void show_and_focus_main(app::Application& app) {
    auto& shell = app.shell();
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
    auto exit = [&] { app.shell().exit(0); };
    auto state = app.state<AppState>();
    if (!state)
        return exit();
    auto app_data = app.shell().app_data_dir();
    if (!app_data)
        return exit();
    auto config = config::load_config().value_or(config::default_config());
    auto global_placeholder = vcam::resolve_placeholder_path(*app_data, config.virtual_cameras.placeholder_image);

    // The main thread may not wait on this lock: try it, briefly, a few times.
    std::optional<Shared<vcam::VirtualCameraDevices>::Guard> devices;
    for (int attempt = 0; attempt < kQuitLockTries && !devices; ++attempt) {
        devices = state->vcam.virtual_cameras->try_lock();
        if (!devices && attempt + 1 < kQuitLockTries)
            std::this_thread::sleep_for(kQuitLockPause);
    }
    if (!devices) {
        log::warn(kTarget, "Quit: could not acquire lock — DLL will auto-fallback to placeholder after 3s");
        return exit();
    }
    // Running cameras get their placeholder frame here once cameras can run;
    // until then the record of running cameras is always empty.
    (void)global_placeholder;
    devices.reset();
    exit();
}

void register_window_event_listeners(app::Application& app) {
    using Kind = platform::WindowEventKind;
    auto& shell = app.shell();
    // What happens to every window, as the log tells it.
    shell.on_window_events_with_prefix("", [](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == Kind::close_requested)
            log::info(kTarget, "CloseRequested event for window: {}", label);
        else if (event.kind == Kind::destroyed)
            log::info(kTarget, "🔥 Window DESTROYED: {}", label);
        else if (event.kind == Kind::focus_changed)
            log::info(kTarget, "Window {} focus changed: {}", label, event.focused);
    });
    // The main window is never closed by the user: it goes to the tray.
    shell.on_window_event("main", [&app](const std::string&, platform::WindowEvent& event) {
        if (event.kind != Kind::close_requested)
            return;
        event.prevent_close();
        (void)app.shell().hide_window("main");
        log::info(kTarget, "Main window hidden to tray — virtual cameras remain active");
    });
    shell.on_window_events_with_prefix("", [](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == Kind::close_requested && !event.close_prevented)
            log::info(kTarget, "Ignoring close event for window: {}", label);
    });
    // The toast-closed task (restacking the others) comes with the toast windows.
    shell.on_window_events_with_prefix("toast_", [](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == Kind::destroyed)
            log::info(kTarget, "Toast window destroyed manually: {}", label);
    });
}

}  // namespace odb::shell
