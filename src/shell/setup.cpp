/*
 * Runs the one-time start of the application: a splash window, the user settings, the autostart
 * entry, the tray menu, the main window's saved place, the config, the HA channels, the shared
 * AppState, the app data folder's cleanup and default placeholder, the command registry, the
 * window watchers and the background tasks, in that order. A failure at the splash, the tray or
 * the config ends the start with an error; failed settings only fall back to defaults. The two
 * geometry helpers are pure functions on the saved rectangle and the monitor list, used by
 * restore_main_window_place. The StartMinimized marker registered here is what the window commands
 * read to hold back the page's first show_window.
 */
#include "shell/setup.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "app/log_list.h"
#include "config/config.h"
#include "config/settings.h"
#include "config/window_state.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "ha/feature_commands.h"
#include "shell/splash.h"
#include "shell/app_state.h"
#include "shell/background_tasks.h"
#include "shell/command_table.h"
#include "shell/commands/config_commands.h"
#include "shell/commands/window_commands.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "shell/updater/install.h"
#include "shell/tray_and_windows.h"
#include "vcam/scenes/placeholder.h"
#include "vcam/scenes/scene_model.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";
// Capacity of each of the two channels made in setup_app.
constexpr std::size_t kChannelCapacity = 100;
// A saved width or height below these is raised to them before the cover test and before set_size,
// so a saved 640x480 is applied as 800x600.
constexpr std::uint32_t kMinimumWidth = 800;
constexpr std::uint32_t kMinimumHeight = 600;

// Without a tray, setup_app fails through TRY; the item ids "show" and "quit" are what
// on_tray_menu_event receives. The handlers capture app by reference, which holds because run
// allocates the Application and never destroys it.
Result<void> install_tray_menu(app::Application& app) {
    auto& shell = app.shell();
    if (!shell.has_tray())
        return fail("Failed to get tray");
    TRY(shell.set_tray_menu({{"show", "Show Window"}, {"quit", "Quit"}}));
    shell.set_tray_handlers([&app] { on_tray_icon_event(app); },
                            [&app](const std::string& item) { on_tray_menu_event(app, item); });
    log::info(kTarget, "System tray created with menu");
    return {};
}

// Returns at once when no window state was saved or the shell has no "main" window.
void restore_main_window_place(app::Application& app, const config::AppSettings& settings) {
    auto state = config::load_window_state();
    auto& shell = app.shell();
    if (!state || !shell.has_window("main"))
        return;
    auto width = std::max(state->width, kMinimumWidth);
    auto height = std::max(state->height, kMinimumHeight);
    // Example: a saved 1920x1080 at (0,0) over a monitor at (0,0) of 1920x1080 is covered, so the
    // defaults replace the size and the place is centred in that monitor's work area.
    if (auto covered = monitor_covered_by({{state->x, state->y}, {width, height}}, shell.monitors())) {
        // Its size before is not known: the window's own default, on that monitor.
        const config::WindowState defaults;
        const auto& area = covered->work_area;
        width = defaults.width;
        height = defaults.height;
        // 64-bit sums keep start plus offset from overflowing; a window larger than the area gives
        // a negative difference, clamped to 0, so it starts at the area's edge.
        auto centred = [](std::int64_t start, std::int64_t length, std::int64_t window) {
            return static_cast<std::int32_t>(start + std::max<std::int64_t>(0, (length - window) / 2));
        };
        state->x = centred(area.position.x, area.size.width, width);
        state->y = centred(area.position.y, area.size.height, height);
        state->maximized = true;
        log::info(kTarget, "The saved window size covers a whole monitor; restoring the window maximized");
    }
    platform::PhysicalPosition position = place_on_a_monitor({{state->x, state->y}, {width, height}},
                                                             shell.monitors(), shell.primary_monitor());
    // A moved position only comes from place_on_a_monitor's centring branch, so this tells when it
    // fired.
    if (position != platform::PhysicalPosition{state->x, state->y})
        log::info(kTarget, "The saved window position ({}, {}) is on no monitor; centring it on the primary one",
                  state->x, state->y);
    (void)shell.set_position("main", position);
    (void)shell.set_size("main", {width, height});
    log::info(kTarget, "Applied saved window position: {}x{} at ({}, {})", width, height, position.x, position.y);
    if (state->maximized) {
        // Maximised before its first map: the window manager keeps the place
        // and size above as the ones to restore it to.
        if (auto maximized = shell.is_maximized("main"); maximized && !*maximized)
            (void)shell.toggle_maximize("main");
        log::info(kTarget, "Applied saved window state: maximized");
    }
    // Minimised after place and size are applied, so the window keeps them for when it is shown.
    if (settings.start_minimized) {
        (void)shell.minimize_window("main");
        auto start = std::make_shared<StartMinimized>();
        start->pending = true;
        app.manage(start);
        log::info(kTarget, "Window started minimized as per settings");
    }
}

// Errors from create_directories are ignored; without an app data folder it falls back to the
// working folder, or to an empty path when that cannot be read, making later joins relative.
std::filesystem::path prepare_app_data_folder(app::Application& app) {
    if (auto folder = app.shell().app_data_dir()) {
        std::error_code ignored;
        std::filesystem::create_directories(*folder, ignored);
        return *folder;
    }
    std::error_code error;
    auto working = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : working;
}

// A save cut short by a crash or a kill leaves its temporary file beside the
// store (config.toml's may hold passwords); saves only clear their own
// file's, and some stores are saved seldom, so the start clears them all.
void remove_interrupted_saves(const std::filesystem::path& app_data) {
    // The two bare file names resolve against the working folder, as the config is read from
    // there.
    std::vector<std::filesystem::path> stores = {"config.toml", "notifications.toml",
                                                 vcam::virtual_cameras_path(app_data)};
    if (auto path = config::settings_path())
        stores.push_back(*path);
    if (auto path = config::window_state_path())
        stores.push_back(*path);
    if (auto path = platform::autostart_entry_path())
        stores.push_back(*path);
    for (const auto& store : stores)
        remove_stale_temporaries(store);
    // A killed install leaves its copies of the program beside it.
    if (auto executable = platform::executable_path())
        updater::remove_abandoned_packages(*executable);
}

// Placeholder source in order: placeholder.png in the resource folder if it exists, else
// stroke-pulse.png there without a check, or in the app data assets when no resource folder is
// known.
std::filesystem::path default_placeholder_source(app::Application& app, const std::filesystem::path& app_data) {
    auto resources = app.shell().resource_dir();
    if (!resources)
        return app_data / "assets" / "stroke-pulse.png";
    std::error_code ignored;
    auto placeholder = *resources / "assets" / "placeholder.png";
    if (std::filesystem::exists(placeholder, ignored))
        return placeholder;
    return *resources / "assets" / "stroke-pulse.png";
}

}  // namespace

// Intervals are half-open, so a window whose left edge sits exactly at a monitor's right edge does
// not overlap it. Example: a saved 900x700 at (3000,100) with only a primary work area of (0,0)
// 1920x1040 is centred at (510,170).
platform::PhysicalPosition place_on_a_monitor(const platform::PhysicalRect& saved,
                                              const std::vector<platform::Monitor>& monitors,
                                              const std::optional<platform::Monitor>& primary) {
    auto overlaps = [&](const platform::Monitor& monitor) {
        auto overlap = [](std::int64_t start, std::int64_t length, std::int64_t other_start, std::int64_t other_length) {
            return start < other_start + other_length && other_start < start + length;
        };
        return overlap(saved.position.x, saved.size.width, monitor.position.x, monitor.size.width) &&
               overlap(saved.position.y, saved.size.height, monitor.position.y, monitor.size.height);
    };
    // Without a monitor to compare with, the saved place is all there is.
    if (monitors.empty() || !primary || std::ranges::any_of(monitors, overlaps))
        return saved.position;
    // A screen that was unplugged: a window left there could not be shown.
    const auto& area = primary->work_area;
    auto centred = [](std::int64_t start, std::int64_t length, std::int64_t window) {
        return static_cast<std::int32_t>(start + std::max<std::int64_t>(0, (length - window) / 2));
    };
    return {centred(area.position.x, area.size.width, saved.size.width),
            centred(area.position.y, area.size.height, saved.size.height)};
}

// Returns the first monitor lying inside the saved rectangle; touching edges count as covered, so
// a window exactly the monitor's size matches.
std::optional<platform::Monitor> monitor_covered_by(const platform::PhysicalRect& saved,
                                                    const std::vector<platform::Monitor>& monitors) {
    for (const auto& monitor : monitors) {
        const std::int64_t left = saved.position.x, top = saved.position.y;
        if (left <= monitor.position.x && top <= monitor.position.y &&
            left + saved.size.width >= std::int64_t{monitor.position.x} + monitor.size.width &&
            top + saved.size.height >= std::int64_t{monitor.position.y} + monitor.size.height)
            return monitor;
    }
    return std::nullopt;
}

// Also read by run before setup, for the window the shell creates and for the title of the
// refused-start dialog.
platform::WindowOptions main_window_options() {
    platform::WindowOptions options;
    options.label = "main";
    options.url = "/";
    options.title = "Orvanta Desk Bridge";
    options.inner_size = platform::LogicalSize{900, 700};
    options.min_size = platform::LogicalSize{800, 600};
    options.decorations = false;  // the page draws its own title bar
    options.shadow = true;
    return options;
}

Result<void> setup_app(app::Application& app) {
    log::info(kTarget, "Application starting...");

    // The text is the warning the splash logs when the primary monitor cannot be found.
    TRY(create_splash_window(app, "Could not detect primary monitor, using default splash size (1920x1080)"));
    log::info(kTarget, "Splash window created");

    auto loaded = config::load_settings();
    if (!loaded)
        log::warn(kTarget, "{}; using the default settings", loaded.error().full_text());
    // A failed load still leaves settings filled, so the steps below always have values; only the
    // autostart step also checks loaded.
    auto settings = loaded.value_or(config::AppSettings{});
    log::info(kTarget, "Loaded app settings: start_minimized={}, minimize_to_tray={}", settings.start_minimized,
              settings.minimize_to_tray);

    // The entry follows the program when it moved, but keeps the folder it
    // names (a start in another folder may only mean that one was not there
    // at login) and the desktop's own "off". Before the commands are
    // installed, so no settings update runs meanwhile.
    if (loaded && settings.auto_start)
        if (auto followed = follow_program_in_autostart(); !followed)
            log::warn(kTarget, "{}", followed.error().full_text());

    // The tray and window place come before the config, so a start that fails on the config
    // already shows its tray and placed window.
    TRY(install_tray_menu(app));
    restore_main_window_place(app, settings);

    const bool config_present = config::config_file_present();
    auto config = config::load_config();
    // Returning here leaves the app data folder, AppState and commands untouched; run then marks
    // the start failed.
    if (!config) {
        // The fatal line keeps only the outer text; this one says why.
        log::error(kTarget, "{}", config.error().full_text());
        auto text = fmt::format("Failed to load config: {}", config.error().message());
        // The reason rides along for the GTK shell's dialog.
        if (const Error* reason = config.error().cause())
            return fail(std::move(text), *reason);
        return fail(std::move(text));
    }

    // The HA sender goes into AppState for the commands; both status ends and the HA receiver go
    // to the background tasks.
    auto [ha_sender, ha_receiver] = make_channel<ha::HaCommand>(kChannelCapacity);
    auto [status_sender, status_receiver] = make_channel<ha::StatusUpdate>(kChannelCapacity);
    auto state = std::make_shared<AppState>(std::move(ha_sender));

    auto app_data = prepare_app_data_folder(app);
    remove_interrupted_saves(app_data);
    vcam::install_default_placeholder(app_data, default_placeholder_source(app, app_data));

    // The warning goes both to the log and into the HA log list kept in AppState, appended under
    // its lock.
    if (!config_present) {
        // Else the Logs page would show only the default broker's failures.
        std::error_code unknown;
        auto folder = std::filesystem::current_path(unknown);
        auto text = fmt::format("config.toml not found in {}, using default configuration (see config.example.toml)",
                                unknown ? std::string("the working folder") : folder.string());
        log::warn(kTarget, "{}", text);
        app::append_log_line(*state->ha.logs->lock(), text);
    }
    // Managed before the registry is installed, so every command built from state finds it through
    // the application.
    app.manage(state);
    app.install_commands(build_command_registry(*state));
    ha::watch_toast_windows(app, state->ha);
    ha::watch_countdown_window(app, state->ha);
    // The last step: once setup_app returns success, run marks the start ready and commands begin
    // to run.
    start_background_tasks(app, *config, std::move(ha_receiver), std::move(status_sender),
                           std::move(status_receiver));

    log::info(kTarget, "Application setup complete");
    return {};
}

}  // namespace odb::shell
