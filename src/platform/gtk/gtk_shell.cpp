#include "platform/gtk/gtk_shell.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "platform/folders.h"
#include "platform/glib/main_thread.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/x_events.h"
#include "platform/gtk/x_windows.h"
#include "platform/linux/process_restart.h"
#include "platform/linux/secret_token.h"
#include "platform/ui_assets.h"

namespace odb::platform {
namespace {

constexpr std::string_view log_target = "gtk_shell";

// GTK 3 measures in application pixels (physical ones divided by the
// integer window scale); the shell's interface speaks physical pixels.
std::int32_t to_physical(int logical, int scale) { return logical * scale; }
int to_logical(std::int64_t physical, int scale) {
    return static_cast<int>(std::lround(static_cast<double>(physical) / std::max(scale, 1)));
}

// A GPU the web process can draw with: a DRM render node.
bool has_gpu_render_node() {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

GdkWindowEdge gdk_edge(ResizeDirection direction) {
    switch (direction) {
    case ResizeDirection::north: return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::south: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::east: return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::west: return GDK_WINDOW_EDGE_WEST;
    case ResizeDirection::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeDirection::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The page posts its message as JSON text, so the view hands over one
// string however large the arguments (an object would be rebuilt value by
// value here); a message posted as an object is turned into its text.
std::string javascript_message_json(WebKitJavascriptResult* result) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value && jsc_value_is_string(value)) {
        g_autofree char* text = jsc_value_to_string(value);
        return text ? text : "";
    }
    if (!value || !jsc_value_is_object(value))
        return {};
    g_autofree char* json = jsc_value_to_json(value, 0);
    return json ? json : "";
}

// WebKit slows the timers of a page that is not shown to about one a
// second. A window hidden to the tray is not shown, and its page must keep
// its pace: the Video Scenes page feeds running cameras from timers.
void keep_timers_of_hidden_pages(WebKitSettings* settings) {
    std::unique_ptr<WebKitFeatureList, decltype(&webkit_feature_list_unref)> features(
        webkit_settings_get_all_features(), webkit_feature_list_unref);
    for (gsize i = 0; features && i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
            return;
        }
    }
    log::warn(log_target, "WebKit offers no setting for the timers of hidden pages");
}

// The monitor a new window opens on: the one at its position, else the primary.
GdkMonitor* opening_monitor(GdkDisplay* display, const WindowOptions& options) {
    if (!display)
        return nullptr;
    if (options.position)
        if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, static_cast<int>(std::lround(options.position->x)),
                                                              static_cast<int>(std::lround(options.position->y))))
            return at;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// A full-screen window is also given the monitor's place and size itself:
// without a window manager nobody else does. One the user may not resize has
// the monitor's size as its fixed size, for window managers grant full
// screen to a window of fixed size only when that size is the monitor's
// (they keep a smaller one as it is).
void cover_monitor(GtkWindow* window, GtkWidget* content, const WindowOptions& options) {
    GdkMonitor* monitor = opening_monitor(gtk_widget_get_display(GTK_WIDGET(window)), options);
    if (!monitor)
        return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(window, area.x, area.y);
    gtk_window_set_default_size(window, area.width, area.height);
    if (!options.resizable)
        gtk_widget_set_size_request(content, area.width, area.height);
}

}  // namespace

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::uint64_t id = 0;
    std::string label;
    std::string token;
    gtk::GObjectPtr<GtkWidget> window;  // keeps the pointer valid until forgotten
    WebKitWebView* view = nullptr;      // owned by the window
    gtk::GObjectPtr<WebKitUserContentManager> content_manager;
    std::vector<gtk::SignalConnection> connections;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    std::optional<PhysicalPosition> asked_position;  // of the last move asked for
    // Where the window was when it was hidden: GTK forgets a window's place
    // when it is unmapped, and window managers place a window mapped again
    // anew (openbox and metacity centre it, xfwm4 puts it at 0,0).
    std::optional<PhysicalPosition> hidden_at;
    // The size to map it with again: its size before it was maximised, when
    // it was hidden maximised (shown again it is maximised again, and the
    // window manager keeps the size it was mapped with to restore it to).
    std::optional<PhysicalSize> hidden_size;
    // Its place and size while neither maximised nor full screen, and the
    // ones before: a window manager may announce the maximised size before
    // the maximised state.
    std::optional<PhysicalRect> normal_place;
    std::optional<PhysicalRect> earlier_normal_place;
    std::optional<FrameInsets> frame;                 // until the window manager reframes it
    gtk::GObjectPtr<GdkWindow> watched_native;        // whose frame events reach on_window_x_event
    std::optional<ButtonPress> held_press;
    // True while the committed document is one of our pages. The view's URI
    // changes as soon as a load starts, while the old document still runs, so
    // only a commit may grant the bridge.
    bool showing_own_page = false;
    bool destroying = false;
    bool keep_raised = false;
    // A window kept raised takes keys only from a user who clicked it since
    // it got the keyboard: a window manager may give it the keyboard on its
    // own (xfwm4 gives it to a raised window), and keys typed for another
    // window must never reach it.
    bool keys_from_a_click = false;
    // The window manager's stacking when it was last raised over it: the
    // same order again is a raise refused, not to be asked for again.
    std::vector<unsigned long> stacking_when_raised;
};

// --- creation -------------------------------------------------------------

Result<std::unique_ptr<GtkShell>> GtkShell::create(AppDescription description, int& argc, char**& argv) {
    return create(std::move(description), argc, argv, GtkShellOptions{});
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(AppDescription description, int& argc, char**& argv,
                                                   GtkShellOptions options) {
    // GTK's Wayland backend cannot place a window at a position of ours
    // (splash at 0,0, toasts stacked in a corner), so X11 it is, through
    // XWayland on a Wayland desktop.
    gdk_set_allowed_backends("x11");
    // Without a GPU, Mesa runs GL on the CPU (llvmpipe), and WebKit's GPU
    // painting through it costs some 50 MB more in the web process than
    // Skia's CPU painting of the same pixels. Set before GTK starts threads
    // of its own; the web processes inherit it. A value already set wins.
    if (!has_gpu_render_node())
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(&argc, &argv))
        return fail("Failed to open the X11 display (is DISPLAY set?)");
    glib::set_main_thread(std::this_thread::get_id());
    if (!options.assets)
        options.assets = [](std::string_view path) { return find_ui_asset(path); };

    std::unique_ptr<GtkShell> shell(new GtkShell(std::move(description), std::move(options)));
    shell->watch_work_areas();

    auto data_folder = TRY(app_data_folder());
    const std::string web_data = (data_folder / "webview").string();
    const std::string web_cache = (data_folder / "webview" / "cache").string();
    auto data_manager = gtk::GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
    // The web process checks its footprint every 10 s and, over 50 MB (always,
    // with the main window's page), releases what it can: caches, garbage
    // JavaScript objects, free heap pages. The main window's page holds some
    // 15 MB less so, for a few hundredths of a second of CPU a minute when
    // idle. Never killed for its size.
    g_autoptr(WebKitMemoryPressureSettings) memory_pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory_pressure, 100);
    webkit_memory_pressure_settings_set_conservative_threshold(memory_pressure, 0.3);
    webkit_memory_pressure_settings_set_strict_threshold(memory_pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(memory_pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(memory_pressure, 10);
    shell->context_ = gtk::GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(), "memory-pressure-settings",
                     memory_pressure, nullptr)));
    webkit_web_context_set_cache_model(shell->context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    gtk::register_ui_scheme(shell->context_.get(), shell->options_.assets);

    auto make_settings = [] {
        auto settings = gtk::GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
        webkit_settings_set_enable_media_stream(settings.get(), TRUE);
        webkit_settings_set_enable_webrtc(settings.get(), TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
        webkit_settings_set_enable_developer_extras(settings.get(), g_getenv("ODB_WEB_INSPECTOR") != nullptr);
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
        keep_timers_of_hidden_pages(settings.get());
        return settings;
    };
    shell->settings_ = make_settings();
    shell->plain_settings_ = make_settings();
    webkit_settings_set_hardware_acceleration_policy(shell->plain_settings_.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return shell;
}

GtkShell::GtkShell(AppDescription description, GtkShellOptions options)
    : description_(std::move(description)),
      options_(std::move(options)),
      alive_(std::make_shared<GtkShell*>(this)) {}

GtkShell::~GtkShell() {
    forget_queued_work();
    monitor_connections_.clear();
    if (watching_root_)
        if (GdkScreen* screen = gdk_screen_get_default())
            gdk_window_remove_filter(gdk_screen_get_root_window(screen), &GtkShell::on_root_event, this);
    mark_stopped();
    alive_.reset();
    tray_.reset();
    // Destroying a window runs its handlers, which would reach into a map
    // being torn down; they are disconnected first.
    auto windows = std::move(windows_);
    for (auto& [label, window] : windows) {
        window->connections.clear();
        stop_watching_frame(*window);
        if (window->content_manager) {
            webkit_user_content_manager_unregister_script_message_handler(window->content_manager.get(),
                                                                          std::string(gtk::bridge_handler_name).c_str());
        }
        gtk_widget_destroy(window->window.get());
    }
    windows.clear();
    // Let WebKit finish what the destruction queued before the context goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// --- the loop -------------------------------------------------------------

int GtkShell::run_impl(std::function<Result<void>()> setup) {
    for (const WindowOptions& options : description_.windows) {
        if (auto created = create_window(options); !created) {
            log::error(log_target, "Failed to create window {}: {}", options.label, created.error().message());
            return 1;
        }
    }
    auto tray = gtk::Tray::create(
        description_.tray_id, description_.tray_icon,
        [this] { deliver_tray_click(); }, [this](const std::string& id) { deliver_tray_menu(id); });
    if (tray)
        tray_ = std::move(*tray);
    else
        log::warn(log_target, "No tray icon: {}", tray.error().message());

    if (setup) {
        if (auto done = setup(); !done) {
            log::error(log_target, "Failed to setup app: {}", done.error().message());
            show_start_failure(done.error());
            return 1;
        }
    }
    if (exit_requested_)
        return exit_code_;
    running_ = true;
    gtk_main();
    running_ = false;
    mark_stopped();
    return exit_code_;
}

// Started from a menu or at login, nobody reads the program's output: the
// reason it stops is shown until the user closes it. Nothing of the failed
// start stays on screen beside it.
namespace {

GtkWidget* start_failure_dialog(const Error& error, const std::string& title) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               error.message().c_str());
    // What the outer text leaves out (the parser's line and column).
    if (const Error* cause = error.cause())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", cause->full_text().c_str());
    if (!title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

}  // namespace

void GtkShell::show_refused_start(const Error& error, const std::string& title, int& argc, char**& argv) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv))
        return;
    GtkWidget* dialog = start_failure_dialog(error, title);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void GtkShell::show_start_failure(const Error& error) {
    for (auto& [label, window] : windows_)
        gtk_widget_hide(window->window.get());
    tray_.reset();
    GtkWidget* dialog =
        start_failure_dialog(error, description_.windows.empty() ? std::string() : description_.windows.front().title);
    start_failure_dialog_ = dialog;
    gtk_dialog_run(GTK_DIALOG(dialog));
    start_failure_dialog_ = nullptr;
    gtk_widget_destroy(dialog);
}

void GtkShell::exit_impl(int code) {
    glib::post_to_main([alive = std::weak_ptr(alive_), code] {
        auto shell = alive.lock();
        if (!shell)
            return;
        // An ending (a termination signal) also ends the failed start's dialog.
        if ((*shell)->start_failure_dialog_)
            gtk_dialog_response(GTK_DIALOG((*shell)->start_failure_dialog_), GTK_RESPONSE_CLOSE);
        (*shell)->exit_code_ = code;
        (*shell)->exit_requested_ = true;
        if ((*shell)->running_ && gtk_main_level() > 0)
            gtk_main_quit();
    });
}

Result<void> GtkShell::restart_impl() {
    if (description_.before_restart)
        description_.before_restart();
    return restart_process();
}

void GtkShell::post_impl(std::function<void()> task) { glib::post_to_main(std::move(task)); }

// --- windows ----------------------------------------------------------------

WebKitWebView* GtkShell::related_view() {
    // Views related to a living one share its web process.
    for (auto& [label, window] : windows_)
        if (!window->destroying)
            return window->view;
    return nullptr;
}

Result<void> GtkShell::create_window_impl(const WindowOptions& options) {

    auto window = std::make_unique<Window>();
    window->shell = this;
    window->id = next_window_id_++;
    window->label = options.label;
    window->token = TRY(random_token());

    // Each view has a content manager of its own, so a message names its
    // view, and the view's label and token sit in its own user script.
    window->content_manager =
        gtk::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserContentManager* manager = window->content_manager.get();
    const std::string handler_name(gtk::bridge_handler_name);
    window->connections.emplace_back(manager, ("script-message-received::" + handler_name).c_str(),
                                     G_CALLBACK(on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler(manager, handler_name.c_str());
    const std::string allowed_pages = std::string(gtk::ui_origin) + "/*";
    const char* allow_list[] = {allowed_pages.c_str(), nullptr};
    const std::string source = gtk::bridge_user_script(window->label, window->token);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    // A related view given no settings of its own gets WebKit's defaults,
    // not those of the view it is related to.
    WebKitSettings* settings = options.accelerated_compositing ? settings_.get() : plain_settings_.get();
    GtkWidget* view_widget = nullptr;
    if (WebKitWebView* related = related_view()) {
        view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                              "user-content-manager", manager, nullptr));
    } else {
        view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings",
                                              settings, "user-content-manager", manager, nullptr));
    }
    window->view = WEBKIT_WEB_VIEW(view_widget);
    WebKitWebView* view = window->view;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = gtk::GObjectPtr<GtkWidget>::retain(widget);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    gtk_window_set_title(gtk_window, options.title.c_str());
    gtk_window_set_decorated(gtk_window, options.decorations);
    gtk_window_set_resizable(gtk_window, options.resizable);
    if (options.inner_size) {
        const int width = static_cast<int>(std::lround(options.inner_size->width));
        const int height = static_cast<int>(std::lround(options.inner_size->height));
        gtk_window_set_default_size(gtk_window, width, height);
        // A window that cannot be resized takes its content's requested
        // size, not the default size.
        if (!options.resizable)
            gtk_widget_set_size_request(view_widget, width, height);
    }
    if (options.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(std::lround(options.min_size->width));
        geometry.min_height = static_cast<int>(std::lround(options.min_size->height));
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.position) {
        gtk_window_move(gtk_window, static_cast<int>(std::lround(options.position->x)),
                        static_cast<int>(std::lround(options.position->y)));
    }
    gtk_window_set_keep_above(gtk_window, options.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, options.skip_taskbar);
    gtk_window_set_focus_on_map(gtk_window, options.focused && options.accept_focus);
    gtk_window_set_accept_focus(gtk_window, options.accept_focus);
    if (options.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(widget);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    if (options.click_through) {
        // An empty input shape: the pointer reaches whatever lies below.
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(widget, nothing);
        cairo_region_destroy(nothing);
    }
    // Options.shadow: an undecorated GTK 3 window on X11 has no frame shadow
    // of its own; the compositor decides.
    if (options.maximized)
        gtk_window_maximize(gtk_window);
    if (options.fullscreen) {
        cover_monitor(gtk_window, view_widget, options);
        gtk_window_fullscreen(gtk_window);
    }
    gtk_container_add(GTK_CONTAINER(widget), view_widget);

    Window* raw = window.get();
    raw->keep_raised = options.keep_raised;
    if (options.keep_raised) {
        raw->connections.emplace_back(widget, "key-press-event", G_CALLBACK(on_key), raw);
        raw->connections.emplace_back(widget, "key-release-event", G_CALLBACK(on_key), raw);
    }
    raw->connections.emplace_back(widget, "delete-event", G_CALLBACK(on_delete), raw);
    raw->connections.emplace_back(widget, "destroy", G_CALLBACK(on_destroy), raw);
    raw->connections.emplace_back(widget, "configure-event", G_CALLBACK(on_configure), raw);
    raw->connections.emplace_back(widget, "window-state-event", G_CALLBACK(on_window_state), raw);
    raw->connections.emplace_back(widget, "notify::is-active", G_CALLBACK(on_active_changed), raw);
    raw->connections.emplace_back(view_widget, "button-press-event", G_CALLBACK(on_button_press), raw);
    raw->connections.emplace_back(view_widget, "button-release-event", G_CALLBACK(on_button_release), raw);
    raw->connections.emplace_back(view_widget, "load-changed", G_CALLBACK(on_load_changed), raw);
    raw->connections.emplace_back(view_widget, "permission-request", G_CALLBACK(on_permission_request), raw);
    raw->connections.emplace_back(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    raw->connections.emplace_back(view_widget, "web-process-terminated", G_CALLBACK(on_process_terminated), raw);
    raw->connections.emplace_back(view_widget, "authenticate", G_CALLBACK(on_authenticate), raw);
    windows_.emplace(options.label, std::move(window));

    const std::string address = gtk::page_address(options.url);
    webkit_web_view_load_uri(view, address.c_str());
    gtk_widget_show(view_widget);
    if (!options.focused || !options.accept_focus) {
        gtk_widget_realize(widget);
        gtk::ask_no_keyboard_on_map(gtk_widget_get_window(widget));
    }
    if (options.visible) {
        gtk_widget_show(widget);
        if (options.focused && options.accept_focus)
            gtk_window_present(gtk_window);
    } else {
        // Realised but not mapped: the page loads and runs while hidden.
        gtk_widget_realize(widget);
    }
    log::debug(log_target, "Window {} created at {}", options.label, log::bounded(address));
    return {};
}

GtkShell::Window* GtkShell::find(const std::string& label) {
    auto found = windows_.find(label);
    if (found == windows_.end() || found->second->destroying)
        return nullptr;
    return found->second.get();
}

Result<GtkShell::Window*> GtkShell::lookup(const std::string& label) {
    if (Window* window = find(label))
        return window;
    return std::unexpected(window_not_found(label));
}

GtkShell::Window* GtkShell::find_by_id(std::uint64_t id) {
    for (auto& [label, window] : windows_)
        if (window->id == id && !window->destroying)
            return window.get();
    return nullptr;
}

bool GtkShell::has_window_impl(const std::string& label) { return find(label) != nullptr; }

std::vector<std::string> GtkShell::window_labels_impl() {
    std::vector<std::string> labels;
    for (auto& [label, window] : windows_)
        if (!window->destroying)
            labels.push_back(label);
    return labels;
}

Result<void> GtkShell::show_window_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    GtkWindow* gtk_window = GTK_WINDOW(window->window.get());
    if (!gtk_widget_get_mapped(window->window.get())) {
        const int scale = gtk_widget_get_scale_factor(window->window.get());
        if (auto place = std::exchange(window->hidden_at, std::nullopt)) {
            // Asked for before the map: the window manager takes it as the
            // user's own place for the window and keeps it.
            gtk_window_move(gtk_window, to_logical(place->x, scale), to_logical(place->y, scale));
        }
        if (auto size = std::exchange(window->hidden_size, std::nullopt))
            gtk_window_resize(gtk_window, std::max(1, to_logical(size->width, scale)),
                              std::max(1, to_logical(size->height, scale)));
    }
    gtk_widget_show(window->window.get());
    if (GdkWindow* native = gtk_widget_get_window(window->window.get());
        native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED))
        gtk_window_deiconify(gtk_window);
    return {};
}

Result<void> GtkShell::hide_window_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    if (gtk_widget_get_mapped(window->window.get())) {
        // Asked of the server: its last configure event may still be on its
        // way to us.
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window->window.get()), &x, &y);
        const int scale = gtk_widget_get_scale_factor(window->window.get());
        window->hidden_at = PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
        window->hidden_size.reset();
        if (gtk_window_is_maximized(GTK_WINDOW(window->window.get())) && window->normal_place) {
            window->hidden_at = window->normal_place->position;
            window->hidden_size = window->normal_place->size;
        }
    }
    gtk_widget_hide(window->window.get());
    return {};
}

Result<void> GtkShell::minimize_window_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    gtk_window_iconify(GTK_WINDOW(window->window.get()));
    return {};
}

Result<void> GtkShell::focus_window_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    guint32 time = gtk_get_current_event_time();
    gtk_window_present_with_time(GTK_WINDOW(window->window.get()), time ? time : GDK_CURRENT_TIME);
    return {};
}

Result<void> GtkShell::close_window_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    gtk_widget_destroy(window->window.get());
    return {};
}

Result<void> GtkShell::request_close_impl(const std::string& label) {
    request_close(*TRY(lookup(label)));
    return {};
}

Result<void> GtkShell::toggle_maximize_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    GtkWindow* gtk_window = GTK_WINDOW(window->window.get());
    if (gtk_window_is_maximized(gtk_window))
        gtk_window_unmaximize(gtk_window);
    else
        gtk_window_maximize(gtk_window);
    return {};
}

Result<void> GtkShell::set_position_impl(const std::string& label, PhysicalPosition position) {
    Window* window = TRY(lookup(label));
    // A restack asks every toast for its place again. One that is there
    // already (asked for by the last move, and so said by the server's last
    // configure event) is left alone: the request would only give GTK and a
    // busy server work for nothing.
    if (gtk_widget_get_mapped(window->window.get()) && window->asked_position == position &&
        window->last_position == position)
        return {};
    window->asked_position = position;
    window->hidden_at.reset();  // a place asked for wins over the remembered one
    const int scale = gtk_widget_get_scale_factor(window->window.get());
    gtk_window_move(GTK_WINDOW(window->window.get()), to_logical(position.x, scale), to_logical(position.y, scale));
    return {};
}

Result<void> GtkShell::set_size_impl(const std::string& label, PhysicalSize inner_size) {
    Window* window = TRY(lookup(label));
    const int scale = gtk_widget_get_scale_factor(window->window.get());
    const int width = std::max(1, to_logical(inner_size.width, scale));
    const int height = std::max(1, to_logical(inner_size.height, scale));
    GtkWindow* gtk_window = GTK_WINDOW(window->window.get());
    if (!gtk_window_get_resizable(gtk_window))
        gtk_widget_set_size_request(GTK_WIDGET(window->view), width, height);
    gtk_window_resize(gtk_window, width, height);
    return {};
}

Result<PhysicalPosition> GtkShell::outer_position_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window->window.get()), &x, &y);
    const int scale = gtk_widget_get_scale_factor(window->window.get());
    return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
}

Result<PhysicalSize> GtkShell::inner_size_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window.get()), &width, &height);
    const int scale = gtk_widget_get_scale_factor(window->window.get());
    return PhysicalSize{static_cast<std::uint32_t>(to_physical(width, scale)),
                        static_cast<std::uint32_t>(to_physical(height, scale))};
}

Result<double> GtkShell::scale_factor_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    return static_cast<double>(gtk_widget_get_scale_factor(window->window.get()));
}

Result<bool> GtkShell::is_maximized_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    return gtk_window_is_maximized(GTK_WINDOW(window->window.get())) != FALSE;
}

GtkWindow* GtkShell::native_window(const std::string& label) {
    Window* window = find(label);
    return window ? GTK_WINDOW(window->window.get()) : nullptr;
}

WebKitWebView* GtkShell::web_view(const std::string& label) {
    Window* window = find(label);
    return window ? window->view : nullptr;
}

// --- window events ------------------------------------------------------------

void GtkShell::dispatch_window_event(Window& window, WindowEvent& event) {
    // A listener may close windows; the label must outlive this call.
    const std::string label = window.label;
    deliver_window_event(label, event);
}

void GtkShell::request_close(Window& window) {
    WindowEvent event;
    event.kind = WindowEventKind::close_requested;
    const std::uint64_t id = window.id;
    dispatch_window_event(window, event);
    if (event.close_prevented)
        return;
    if (Window* still_there = find_by_id(id))
        gtk_widget_destroy(still_there->window.get());
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded_value<gboolean>("window close request", FALSE, [&]() -> gboolean {
        auto* window = static_cast<Window*>(data);
        WindowEvent event;
        event.kind = WindowEventKind::close_requested;
        window->shell->dispatch_window_event(*window, event);
        return event.close_prevented ? TRUE : FALSE;
    });
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
    guarded("window destroyed", [&] {
        auto* window = static_cast<Window*>(data);
        GtkShell* shell = window->shell;
        window->destroying = true;
        WindowEvent event;
        event.kind = WindowEventKind::destroyed;
        shell->dispatch_window_event(*window, event);
        shell->forget_window(*window);
    });
}

void GtkShell::forget_window(Window& window) {
    auto found = windows_.find(window.label);
    if (found == windows_.end() || found->second.get() != &window)
        return;
    std::shared_ptr<Window> gone(std::move(found->second));
    windows_.erase(found);
    gone->connections.clear();
    stop_watching_frame(*gone);
    webkit_user_content_manager_unregister_script_message_handler(gone->content_manager.get(),
                                                                  std::string(gtk::bridge_handler_name).c_str());
    // Released once the destroy signal that got us here has run its course.
    glib::post_to_main([gone] {});
}

gboolean GtkShell::on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
    return guarded_value<gboolean>("window configured", FALSE, [&]() -> gboolean {
        auto* window = static_cast<Window*>(data);
        GtkShell* shell = window->shell;
        const int scale = gtk_widget_get_scale_factor(widget);
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        GdkWindow* native = gtk_widget_get_window(widget);
        if (native && gtk_widget_get_mapped(widget)) {
            // The event says where the window is; its frame's corner lies the
            // frame's insets above and to the left (what gtk_window_get_position
            // would ask the server for, on every move).
            const FrameInsets insets = shell->frame_insets(*window, native);
            x = configure->x - insets.left;
            y = configure->y - insets.top;
        } else {
            gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        }
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        const PhysicalPosition position{to_physical(x, scale), to_physical(y, scale)};
        const PhysicalSize size{static_cast<std::uint32_t>(to_physical(width, scale)),
                                static_cast<std::uint32_t>(to_physical(height, scale))};
        const std::uint64_t id = window->id;
        constexpr auto not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
        if (native && gtk_widget_get_mapped(widget) && !(gdk_window_get_state(native) & not_normal)) {
            const PhysicalRect place{position, size};
            if (window->normal_place != place) {
                window->earlier_normal_place = window->normal_place;
                window->normal_place = place;
            }
        }
        if (window->last_position != position) {
            window->last_position = position;
            WindowEvent event;
            event.kind = WindowEventKind::moved;
            event.position = position;
            shell->dispatch_window_event(*window, event);
            shell->deliver_to_page(
                id, gtk::event_script("shell:moved", fmt::format(R"({{"x":{},"y":{}}})", position.x, position.y)));
        }
        if (Window* still_there = shell->find_by_id(id); still_there && still_there->last_size != size) {
            still_there->last_size = size;
            WindowEvent event;
            event.kind = WindowEventKind::resized;
            event.size = size;
            shell->dispatch_window_event(*still_there, event);
            shell->deliver_to_page(id, gtk::event_script("shell:resized", fmt::format(R"({{"width":{},"height":{}}})",
                                                                                      size.width, size.height)));
        }
        return FALSE;
    });
}

gboolean GtkShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    return guarded_value<gboolean>("window state", FALSE, [&]() -> gboolean {
        auto* window = static_cast<Window*>(data);
        // Maximised after a configure event that already had the maximised
        // size (its monitor's work area: xfwm4 sends it first): that one
        // was no normal place.
        const bool maximized_now = (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) &&
                                   (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), event->window);
        if (maximized_now && monitor && window->normal_place && window->last_position && window->last_size &&
            *window->normal_place == PhysicalRect{*window->last_position, *window->last_size}) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            const int scale = gtk_widget_get_scale_factor(widget);
            if (static_cast<std::int64_t>(window->last_size->width) >= to_physical(area.width, scale) &&
                static_cast<std::int64_t>(window->last_size->height) >= to_physical(area.height, scale))
                window->normal_place = std::exchange(window->earlier_normal_place, std::nullopt);
        }
        return FALSE;
    });
}

void GtkShell::on_active_changed(GObject* object, GParamSpec*, gpointer data) {
    guarded("window focus change", [&] {
        auto* window = static_cast<Window*>(data);
        WindowEvent event;
        event.kind = WindowEventKind::focus_changed;
        event.focused = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
        if (!event.focused)
            window->keys_from_a_click = false;
        window->shell->dispatch_window_event(*window, event);
    });
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    return guarded_value<gboolean>("button press", FALSE, [&]() -> gboolean {
        // A page asks for a move or resize drag from its mousedown handler; the
        // drag must start from the press that is still held.
        auto* window = static_cast<Window*>(data);
        if (event->type == GDK_BUTTON_PRESS)
            window->held_press = ButtonPress{event->button, event->x_root, event->y_root, event->time};
        if (event->type == GDK_BUTTON_PRESS)
            window->keys_from_a_click = true;
        return FALSE;
    });
}

gboolean GtkShell::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    return guarded_value<gboolean>("key", FALSE, [&]() -> gboolean {
        // Swallowed unless the user clicked the window since it got the
        // keyboard; Escape only ever backs out, so it always goes through.
        if (event->keyval == GDK_KEY_Escape)
            return FALSE;
        return static_cast<Window*>(data)->keys_from_a_click ? FALSE : TRUE;
    });
}

gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    return guarded_value<gboolean>("button release", FALSE, [&]() -> gboolean {
        static_cast<Window*>(data)->held_press.reset();
        return FALSE;
    });
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    guarded("page load", [&] {
        auto* window = static_cast<Window*>(data);
        if (load_event == WEBKIT_LOAD_STARTED) {
            window->showing_own_page = false;
        } else if (load_event == WEBKIT_LOAD_COMMITTED) {
            const char* address = webkit_web_view_get_uri(view);
            window->showing_own_page = address && gtk::is_own_page(address);
        }
    });
}

gboolean GtkShell::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    return guarded_value<gboolean>("permission request", FALSE, [&]() -> gboolean {
        const bool own_page = static_cast<Window*>(data)->showing_own_page;
        // Our pages may use cameras (the scene editor); microphones and screen
        // capture are nothing they ask for.
        bool camera_only = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            camera_only = webkit_user_media_permission_is_for_video_device(media) &&
                          !webkit_user_media_permission_is_for_audio_device(media) &&
                          !webkit_user_media_permission_is_for_display_device(media);
        }
        if (own_page && (camera_only || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    });
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    return guarded_value<gboolean>("navigation policy", FALSE, [&]() -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        // Our windows are made by the core only; a link that wants a window of
        // its own gets none.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* request = webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(navigation));
        const char* uri = webkit_uri_request_get_uri(request);
        log::info(log_target, "Refused to open a new window for {}", log::bounded(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    });
}

// A server that asks for a login (a camera framed by the stream page) would
// get WebKit's own dialog over the page, which holds the window until it is
// answered. Nothing of ours logs in that way: the request is refused, and
// the page is told which host asked ("shell:login-refused" {host}).
gboolean GtkShell::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    return guarded_value<gboolean>("authentication request", FALSE, [&]() -> gboolean {
        auto* window = static_cast<Window*>(data);
        const char* host = webkit_authentication_request_get_host(request);
        const std::string where =
            fmt::format("{}:{}", host ? host : "", webkit_authentication_request_get_port(request));
        log::info(log_target, "Refused a login asked for by {} in window {}", log::bounded(where), window->label);
        webkit_authentication_request_cancel(request);
        OrderedJson payload;
        payload["host"] = where;
        window->shell->deliver_to_page(window->id, gtk::event_script("shell:login-refused", to_compact_json(payload)));
        return TRUE;
    });
}

void GtkShell::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    guarded("web process ended", [&] {
        auto* window = static_cast<Window*>(data);
        log::warn(log_target, "The web process of window {} ended ({}); reloading", window->label,
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
        webkit_web_view_reload(view);
    });
}

// --- the bridge -----------------------------------------------------------------

void GtkShell::deliver_to_page(std::uint64_t window_id, const std::string& script) {
    Window* window = find_by_id(window_id);
    if (!window)
        return;
    // A page of another origin (a navigation away) gets nothing of ours.
    if (!window->showing_own_page)
        return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

WindowOperationReply GtkShell::operation_reply(std::uint64_t window_id, nlohmann::json id) {
    return [alive = std::weak_ptr(alive_), window_id, id = std::move(id)](Result<OrderedJson> result) {
        auto shell = alive.lock();
        if (!shell)
            return;
        // This bridge has always answered its window operations with sorted keys.
        const std::string json = result ? to_compact_json(SortedJson(*result))
                                        : to_compact_json(OrderedJson(result.error().message()));
        (*shell)->deliver_to_page(window_id, gtk::reply_script(id, result.has_value(), json));
    };
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    guarded("bridge message", [&] {
        auto* window = static_cast<Window*>(data);
        window->shell->handle_message(*window, javascript_message_json(result));
    });
}

void GtkShell::handle_message(Window& window, const std::string& json) {
    if (!window.showing_own_page) {
        log::warn(log_target, "Dropped a bridge message in window {}: the page is not ours", window.label);
        return;
    }
    auto message = gtk::parse_bridge_message(json, window.token);
    if (!message) {
        log::warn(log_target, "Dropped a bridge message in window {}: {}", window.label, message.error().message());
        return;
    }
    if (message->kind == gtk::MessageKind::invoke)
        return handle_invoke(window, std::move(message->id), std::move(message->name), std::move(message->arguments));
    // The window's own operations take a few small values, read here.
    run_window_operation(BridgeTransport::webkit, window.label, message->name,
                         nlohmann::json::parse(message->arguments), operation_reply(window.id, std::move(message->id)));
}

void GtkShell::handle_invoke(Window& window, nlohmann::json id, std::string name, std::string arguments) {
    const std::uint64_t window_id = window.id;
    // One reply per call, whichever thread gives it and however often. The
    // script is written on the replying thread; the main thread only hands
    // it to the page.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto reply = [alive = std::weak_ptr(alive_), window_id, id, answered, name](Result<std::string> answer) {
        if (!answer && answer.error().kind() == ErrorKind::bad_reply)
            log::error(log_target, "Command {} replied with text that is not JSON", name);
        if (answered->exchange(true)) {
            log::warn(log_target, "Command {} answered twice; the second reply is dropped", name);
            return;
        }
        const std::string json = answer ? std::move(*answer) : gtk::json_string(answer.error().message());
        glib::post_to_main([alive, window_id, script = gtk::reply_script(id, answer.has_value(), json)] {
            if (auto shell = alive.lock())
                (*shell)->deliver_to_page(window_id, script);
        });
    };
    invoke_from_page(BridgeTransport::webkit, std::move(name), std::move(arguments), window.label, std::move(reply));
}

Result<void> GtkShell::start_drag_impl(const std::string& label, std::optional<ResizeDirection> direction) {
    Window* window = TRY(lookup(label));
    // A drag follows the press that is still held; without one the
    // window would stick to the pointer until the next click.
    if (!window->held_press)
        return fail("No mouse button is held for a drag");
    GtkWindow* gtk_window = GTK_WINDOW(window->window.get());
    const ButtonPress& press = *window->held_press;
    const gint button = static_cast<gint>(press.button);
    const gint x = static_cast<gint>(std::lround(press.root_x));
    const gint y = static_cast<gint>(std::lround(press.root_y));
    if (direction)
        gtk_window_begin_resize_drag(gtk_window, gdk_edge(*direction), button, x, y, press.time);
    else
        gtk_window_begin_move_drag(gtk_window, button, x, y, press.time);
    return {};
}

void GtkShell::open_file_dialog_impl(const std::string& label, const OpenFileRequest& request,
                                     WindowOperationReply reply) {
    Window* window = find(label);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                    window ? GTK_WINDOW(window->window.get()) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    for (const FileFilter& wanted : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const std::string& extension : wanted.extensions) {
            // Patterns are case-sensitive; a file named SONG.MP3 still counts.
            std::string lower = extension;
            std::string upper = extension;
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
            std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
            gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
            if (upper != lower)
                gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    struct Pending {
        WindowOperationReply reply;
    };
    auto* pending = new Pending{std::move(reply)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            guarded("file dialog answer", [&] {
                auto* pending = static_cast<Pending*>(data);
                OrderedJson path = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    g_autofree char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
                    if (file)
                        path = file;
                }
                pending->reply(std::move(path));
            });
            // The last reference, taken when the dialog was shown.
            g_object_unref(native);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::emit_impl(const std::optional<std::string>& label, const std::string& event,
                         const std::string& payload_json) {
    // The front has checked the payload; it goes to the pages as written.
    const std::string script = gtk::event_script(event, payload_json);
    glib::post_to_main([alive = std::weak_ptr(alive_), label, script] {
        auto shell = alive.lock();
        if (!shell)
            return;
        std::vector<std::uint64_t> ids;
        for (auto& [window_label, window] : (*shell)->windows_)
            if (!label || window_label == *label)
                ids.push_back(window->id);
        for (std::uint64_t id : ids)
            (*shell)->deliver_to_page(id, script);
    });
}

// --- monitors, tray, folders ------------------------------------------------------

Monitor GtkShell::monitor_record(GdkMonitor* monitor) {
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    auto known = work_areas_.find(monitor);
    if (known == work_areas_.end()) {
        GdkRectangle work_area{};
        gdk_monitor_get_workarea(monitor, &work_area);
        known = work_areas_.emplace(monitor, work_area).first;
    }
    auto rect = [scale](const GdkRectangle& r) {
        return PhysicalRect{{to_physical(r.x, scale), to_physical(r.y, scale)},
                            {static_cast<std::uint32_t>(to_physical(r.width, scale)),
                             static_cast<std::uint32_t>(to_physical(r.height, scale))}};
    };
    const PhysicalRect bounds = rect(geometry);
    return Monitor{bounds.position, bounds.size, static_cast<double>(scale), rect(known->second)};
}

void GtkShell::watch_work_areas() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    auto on_monitor = +[](GdkDisplay*, GdkMonitor*, gpointer data) { static_cast<GtkShell*>(data)->forget_work_areas(); };
    monitor_connections_.emplace_back(display, "monitor-added", G_CALLBACK(on_monitor), this);
    monitor_connections_.emplace_back(display, "monitor-removed", G_CALLBACK(on_monitor), this);
    GdkScreen* screen = gdk_display_get_default_screen(display);
    auto on_screen = +[](GdkScreen*, gpointer data) { static_cast<GtkShell*>(data)->forget_work_areas(); };
    monitor_connections_.emplace_back(screen, "monitors-changed", G_CALLBACK(on_screen), this);
    monitor_connections_.emplace_back(screen, "size-changed", G_CALLBACK(on_screen), this);
    // Panels and docks announce a new work area on the root window.
    GdkWindow* root = gdk_screen_get_root_window(screen);
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &GtkShell::on_root_event, this);
    watching_root_ = true;
}

GdkFilterReturn GtkShell::on_root_event(GdkXEvent* native_event, GdkEvent*, gpointer data) {
    return guarded_value<GdkFilterReturn>("root window event", GDK_FILTER_CONTINUE, [&] {
        auto* shell = static_cast<GtkShell*>(data);
        if (gtk::announces_new_work_area(native_event))
            shell->forget_work_areas();
        if (gtk::announces_new_stacking(native_event))
            shell->raise_covered_windows();
        return GDK_FILTER_CONTINUE;
    });
}

void GtkShell::raise_covered_windows() {
    std::optional<std::vector<unsigned long>> stacking;
    for (auto& [label, window] : windows_) {
        if (!window->keep_raised || window->destroying || !gtk_widget_get_mapped(window->window.get()))
            continue;
        GdkWindow* native = gtk_widget_get_window(window->window.get());
        if (!native)
            continue;
        if (!stacking)
            stacking = gtk::window_stacking();
        // Topmost, or no stacking to tell by: nothing to do.
        if (stacking->empty() || stacking->back() == gtk::x_window_of(native) ||
            *stacking == window->stacking_when_raised)
            continue;
        window->stacking_when_raised = *stacking;
        gdk_window_raise(native);
    }
}

std::optional<Monitor> GtkShell::primary_monitor_impl() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a RandR primary output name none; the first
    // monitor is the one the desktop treats as primary then.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return monitor_record(monitor);
}

std::vector<Monitor> GtkShell::monitors_impl() {
    std::vector<Monitor> all;
    if (GdkDisplay* display = gdk_display_get_default())
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
                all.push_back(monitor_record(monitor));
    return all;
}

std::optional<Monitor> GtkShell::current_monitor_impl(const std::string& label) {
    Window* window = find(label);
    GdkWindow* native = window ? gtk_widget_get_window(window->window.get()) : nullptr;
    GdkDisplay* display = gdk_display_get_default();
    // A window never realised has no place yet: the primary monitor is where it will show.
    if (!native || !display)
        return primary_monitor_impl();
    // The monitor it overlaps most, as gdk_display_get_monitor_at_window
    // chooses, but where GDK's last configure event put the window: asking
    // the X server again would hold the main loop for two round trips.
    GdkRectangle placed{};
    gdk_window_get_position(native, &placed.x, &placed.y);
    placed.width = gdk_window_get_width(native);
    placed.height = gdk_window_get_height(native);
    GdkMonitor* monitor = nullptr;
    int most = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* candidate = gdk_display_get_monitor(display, i);
        GdkRectangle geometry{};
        GdkRectangle overlap{};
        gdk_monitor_get_geometry(candidate, &geometry);
        if (gdk_rectangle_intersect(&placed, &geometry, &overlap) && overlap.width * overlap.height > most) {
            most = overlap.width * overlap.height;
            monitor = candidate;
        }
    }
    if (!monitor)
        monitor = gdk_display_get_monitor_at_point(display, placed.x + placed.width / 2, placed.y + placed.height / 2);
    if (!monitor)
        return primary_monitor_impl();
    return monitor_record(monitor);
}

GtkShell::FrameInsets GtkShell::frame_insets(Window& window, GdkWindow* native) {
    if (window.frame)
        return *window.frame;
    // Heard before the server is asked, so a reframing after the answer is
    // never missed.
    if (window.watched_native.get() != native) {
        stop_watching_frame(window);
        gdk_window_add_filter(native, &GtkShell::on_window_x_event, &window);
        window.watched_native = gtk::GObjectPtr<GdkWindow>::retain(native);
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(native, &x, &y);
    int width = 0;
    int height = 0;
    gdk_window_get_geometry(native, nullptr, nullptr, &width, &height);
    window.frame = FrameInsets{x - frame.x, y - frame.y, frame.x + frame.width - (x + width),
                               frame.y + frame.height - (y + height)};
    return *window.frame;
}

GdkFilterReturn GtkShell::on_window_x_event(GdkXEvent* native_event, GdkEvent*, gpointer data) {
    return guarded_value<GdkFilterReturn>("window frame event", GDK_FILTER_CONTINUE, [&] {
        if (gtk::announces_new_frame(native_event))
            static_cast<Window*>(data)->frame.reset();
        return GDK_FILTER_CONTINUE;
    });
}

void GtkShell::stop_watching_frame(Window& window) {
    if (!window.watched_native)
        return;
    gdk_window_remove_filter(window.watched_native.get(), &GtkShell::on_window_x_event, &window);
    window.watched_native = {};
}

Result<PhysicalSize> GtkShell::outer_size_impl(const std::string& label) {
    Window* window = TRY(lookup(label));
    const int scale = gtk_widget_get_scale_factor(window->window.get());
    GdkWindow* native = gtk_widget_get_window(window->window.get());
    int width = 0;
    int height = 0;
    if (native && gtk_widget_get_mapped(window->window.get())) {
        // The window as GDK last heard of it, and the frame around it.
        const FrameInsets insets = frame_insets(*window, native);
        width = gdk_window_get_width(native) + insets.left + insets.right;
        height = gdk_window_get_height(native) + insets.top + insets.bottom;
    } else {
        // Unmapped, a window has no frame yet.
        gtk_window_get_size(GTK_WINDOW(window->window.get()), &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(to_physical(width, scale)),
                        static_cast<std::uint32_t>(to_physical(height, scale))};
}

bool GtkShell::has_tray_impl() { return tray_ != nullptr; }

Result<void> GtkShell::set_tray_menu_impl(const std::vector<TrayMenuItem>& items) {
    tray_->set_menu(items);
    return {};
}

Result<std::filesystem::path> GtkShell::resource_dir_impl() {
    auto executable = TRY(executable_path());
    return executable.parent_path();
}

Result<std::filesystem::path> GtkShell::app_data_dir_impl() { return app_data_folder(); }
Result<std::filesystem::path> GtkShell::log_dir_impl() { return log_folder(); }

}  // namespace odb::platform
