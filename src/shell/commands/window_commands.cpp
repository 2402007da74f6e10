/*
 * Serves the window commands the interface sends: closing the splash and showing the main window
 * after loading, minimising or hiding to the tray, showing the splash for debugging, and saving
 * the main window's bounds. Every window call goes through request, so a window that disappeared
 * between the check and the call is not reported as a failure.
 */
#include "shell/commands/window_commands.h"

#include <fmt/format.h>

#include "app/application.h"
#include "config/settings.h"
#include "config/window_state.h"
#include "core/log.h"
#include "shell/splash.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";

// Runs one window request; its failure becomes the command's reply. A window
// that another call closed meanwhile is absent, which is no error.
Result<void> request(app::Application& app, const std::string& label, Result<void> result, std::string_view failure_text) {
    // A failure is reported only while the window still exists. failure_text is a runtime format
    // with one slot for the error message.
    if (!result && app.shell().has_window(label))
        return fail(fmt::format(fmt::runtime(failure_text), result.error().message()));
    return {};
}

// The splash closes first, even when the main window is then left minimised.
Result<std::string> show_window(app::Application& app, const app::Arguments&) {
    auto& shell = app.shell();
    if (shell.has_window("splash")) {
        TRY(request(app, "splash", shell.close_window("splash"), "Failed to close splash: {}"));
        log::info(kTarget, "Splash screen closed");
    }
    // exchange(false) clears the flag, so only the first show_window after a start stays
    // minimised; later calls show the window.
    if (auto start = app.state<StartMinimized>(); start && start->pending.exchange(false)) {
        log::info(kTarget, "Main window left minimized as per settings");
        return app::kJsonNull;
    }
    if (shell.has_window("main")) {
        TRY(request(app, "main", shell.show_window("main"), "Failed to show window: {}"));
        TRY(request(app, "main", shell.focus_window("main"), "Failed to focus window: {}"));
        log::info(kTarget, "Main window shown and focused after loading");
    }
    return app::kJsonNull;
}

Result<std::string> minimize_window(app::Application& app, const app::Arguments&) {
    auto settings = config::load_settings();
    // Settings that fail to load count as no tray, so the window is minimised.
    bool minimize_to_tray = settings && settings->minimize_to_tray;
    auto& shell = app.shell();
    if (!shell.has_window("main"))
        return app::kJsonNull;
    if (minimize_to_tray) {
        TRY(request(app, "main", shell.hide_window("main"), "Failed to hide window: {}"));
        log::info(kTarget, "Window hidden to tray");
    } else {
        TRY(request(app, "main", shell.minimize_window("main"), "Failed to minimize window: {}"));
        log::info(kTarget, "Window minimized");
    }
    return app::kJsonNull;
}

Result<std::string> show_splash_window(app::Application& app, const app::Arguments&) {
    log::info(kTarget, "Showing splash window for debug");
    auto& shell = app.shell();
    if (shell.has_window("splash")) {
        log::info(kTarget, "Splash window already exists, bringing to front");
        // An existing splash is focused and then shown, and no new one is created.
        TRY(request(app, "splash", shell.focus_window("splash"), "Failed to focus splash: {}"));
        TRY(request(app, "splash", shell.show_window("splash"), "Failed to show existing splash: {}"));
        return app::kJsonNull;
    }
    // This text is the one logged when no primary monitor is found and the default size is used.
    TRY(create_splash_window(
        app, "Could not detect primary monitor in show_splash_window, using default size (1920x1080)"));
    TRY(request(app, "splash", shell.show_window("splash"), "Failed to show splash: {}"));
    log::info(kTarget, "Splash window created and shown");
    return app::kJsonNull;
}

Result<std::string> save_window_state(app::Application& app, const app::Arguments& arguments) {
    // All four keys are required, read in this order, and the first one missing or invalid ends
    // the command with its invalid-argument reply.
    config::WindowState state{
        .x = TRY(arguments.get<std::int32_t>("x")),
        .y = TRY(arguments.get<std::int32_t>("y")),
        .width = TRY(arguments.get<std::uint32_t>("width")),
        .height = TRY(arguments.get<std::uint32_t>("height")),
    };
    // A maximised window's bounds are the monitor's: the file keeps the place
    // and size it had before, which it gets back when it is restored, and
    // says it was maximised.
    if (auto maximized = app.shell().is_maximized("main"); maximized && *maximized) {
        // A failed maximised query counts as not maximised. Without an earlier saved state, the
        // received bounds are kept and only marked maximised.
        auto before = config::saved_window_state();
        if (before)
            state = *before;
        state.maximized = true;
    }
    if (auto written = config::write_window_state(state); !written)
        return fail(fmt::format("Failed to save window state: {}", written.error().message()));
    return app::kJsonNull;
}

}  // namespace

void register_window_commands(app::CommandRegistry& registry) {
    using app::Dispatch;
    // All four commands are registered as tasks.
    registry.add("show_window", Dispatch::task, show_window);
    registry.add("minimize_window", Dispatch::task, minimize_window);
    registry.add("show_splash_window", Dispatch::task, show_splash_window);
    registry.add("save_window_state", Dispatch::task, save_window_state);
}

}  // namespace odb::shell
