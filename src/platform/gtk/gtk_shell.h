#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/ui_scheme.h"
#include "platform/shell.h"

namespace odb::platform {

struct GtkShellOptions {
    // The pages' files; the embedded interface unless a test sets its own.
    gtk::AssetSource assets;
};

// The desktop shell of the program: GTK 3 windows holding WebKit views, all
// in one web context and (as related views) one web process, an Ayatana tray
// icon and the page bridge of docs/bridge.md. Created, used and destroyed on
// the thread that runs the GTK main loop; the Shell methods may be called
// from any thread and carry their work over to that one.
class GtkShell final : public Shell {
public:
    // Opens the X11 display (GTK's Wayland backend cannot place windows).
    static Result<std::unique_ptr<GtkShell>> create(AppDescription description, int& argc, char**& argv);
    static Result<std::unique_ptr<GtkShell>> create(AppDescription description, int& argc, char**& argv,
                                                    GtkShellOptions options);
    // A start that ends before any shell exists (the single-run guards):
    // the reason in the same dialog as a failed setup's, titled `title`,
    // until the user closes it. Nothing when no display can be opened.
    static void show_refused_start(const Error& error, const std::string& title, int& argc, char**& argv);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Main thread only; for tests and for the program's own smoke checks.
    GtkWindow* native_window(const std::string& label);
    WebKitWebView* web_view(const std::string& label);
    gtk::Tray* tray() { return tray_.get(); }

protected:
    int run_impl(std::function<Result<void>()> setup) override;
    void exit_impl(int code) override;
    Result<void> restart_impl() override;
    void post_impl(std::function<void()> task) override;

    Result<void> create_window_impl(const WindowOptions& options) override;
    bool has_window_impl(const std::string& label) override;
    std::vector<std::string> window_labels_impl() override;
    Result<void> show_window_impl(const std::string& label) override;
    Result<void> hide_window_impl(const std::string& label) override;
    Result<void> minimize_window_impl(const std::string& label) override;
    Result<void> focus_window_impl(const std::string& label) override;
    Result<void> close_window_impl(const std::string& label) override;
    Result<void> request_close_impl(const std::string& label) override;
    Result<void> toggle_maximize_impl(const std::string& label) override;
    Result<void> set_position_impl(const std::string& label, PhysicalPosition position) override;
    Result<void> set_size_impl(const std::string& label, PhysicalSize inner_size) override;
    Result<PhysicalPosition> outer_position_impl(const std::string& label) override;
    Result<PhysicalSize> inner_size_impl(const std::string& label) override;
    Result<PhysicalSize> outer_size_impl(const std::string& label) override;
    Result<double> scale_factor_impl(const std::string& label) override;
    Result<bool> is_maximized_impl(const std::string& label) override;
    std::optional<Monitor> current_monitor_impl(const std::string& label) override;
    Result<void> start_drag_impl(const std::string& label, std::optional<ResizeDirection> direction) override;
    void open_file_dialog_impl(const std::string& label, const OpenFileRequest& request,
                               WindowOperationReply reply) override;
    std::optional<Monitor> primary_monitor_impl() override;
    std::vector<Monitor> monitors_impl() override;
    bool has_tray_impl() override;
    Result<void> set_tray_menu_impl(const std::vector<TrayMenuItem>& items) override;
    void emit_impl(const std::optional<std::string>& label, const std::string& event,
                   const std::string& payload_json) override;
    Result<std::filesystem::path> resource_dir_impl() override;
    Result<std::filesystem::path> app_data_dir_impl() override;
    Result<std::filesystem::path> log_dir_impl() override;

private:
    struct Window;
    struct ButtonPress {
        guint button = 0;
        double root_x = 0;
        double root_y = 0;
        guint32 time = 0;
    };

    GtkShell(AppDescription description, GtkShellOptions options);

    Window* find(const std::string& label);
    Result<Window*> lookup(const std::string& label);
    Window* find_by_id(std::uint64_t id);
    WebKitWebView* related_view();

    void dispatch_window_event(Window& window, WindowEvent& event);
    void request_close(Window& window);
    void forget_window(Window& window);
    void deliver_to_page(std::uint64_t window_id, const std::string& script);
    // Hands a window operation's answer to the page as the reply to call `id`.
    WindowOperationReply operation_reply(std::uint64_t window_id, nlohmann::json id);
    void handle_message(Window& window, const std::string& json);
    void handle_invoke(Window& window, nlohmann::json id, std::string name, std::string arguments);
    // Shows why the start failed in a modal dialog; returns once it is closed.
    void show_start_failure(const Error& error);

    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
    static void on_active_changed(GObject* object, GParamSpec* spec, gpointer data);
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data);
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data);

    // What a window's frame adds around it, in GDK's units. Asking the X
    // server for a frame costs round trips the main loop waits for (slow ones
    // while the server is busy drawing), so each window's is learnt once and
    // kept until the window manager reframes it (x_events.h).
    struct FrameInsets {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };
    FrameInsets frame_insets(Window& window, GdkWindow* native);
    static GdkFilterReturn on_window_x_event(GdkXEvent* native_event, GdkEvent* event, gpointer data);
    static void stop_watching_frame(Window& window);

    // Monitors as records. Reading a work area asks the X server (a round trip
    // the main loop waits for, and a slow one when the server is busy), so
    // each monitor's is read once and kept until the desktop says it changed.
    Monitor monitor_record(GdkMonitor* monitor);
    void watch_work_areas();
    void forget_work_areas() { work_areas_.clear(); }
    // Raises each window that is to be kept raised and that the window
    // manager's stacking no longer has on top.
    void raise_covered_windows();
    static GdkFilterReturn on_root_event(GdkXEvent* native_event, GdkEvent* event, gpointer data);

    AppDescription description_;
    GtkShellOptions options_;

    gtk::GObjectPtr<WebKitWebContext> context_;
    gtk::GObjectPtr<WebKitSettings> settings_;
    // The same, drawn without accelerated compositing.
    gtk::GObjectPtr<WebKitSettings> plain_settings_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::uint64_t next_window_id_ = 1;
    std::unique_ptr<gtk::Tray> tray_;
    std::map<GdkMonitor*, GdkRectangle> work_areas_;
    std::vector<gtk::SignalConnection> monitor_connections_;
    bool watching_root_ = false;

    bool running_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
    GtkWidget* start_failure_dialog_ = nullptr;
    // Work posted to the main loop checks this before touching the shell.
    std::shared_ptr<GtkShell*> alive_;
};

}  // namespace odb::platform
