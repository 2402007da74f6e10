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
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void set_command_handler(CommandHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_tray_handlers(TrayClickHandler on_click, TrayMenuHandler on_menu) override;

    int run(std::function<Result<void>()> setup) override;
    void exit(int code) override;
    Result<void> restart() override;
    void post(std::function<void()> task) override;

    Result<void> create_window(const WindowOptions& options) override;
    bool has_window(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    Result<void> show_window(const std::string& label) override;
    Result<void> hide_window(const std::string& label) override;
    Result<void> minimize_window(const std::string& label) override;
    Result<void> focus_window(const std::string& label) override;
    Result<void> close_window(const std::string& label) override;
    Result<void> toggle_maximize(const std::string& label) override;
    Result<void> set_position(const std::string& label, PhysicalPosition position) override;
    Result<void> set_size(const std::string& label, PhysicalSize inner_size) override;
    Result<PhysicalPosition> outer_position(const std::string& label) override;
    Result<PhysicalSize> inner_size(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;

    Result<void> emit(const std::string& event, const std::string& payload_json) override;

    std::optional<Monitor> primary_monitor() override;

    bool has_tray() override;
    Result<void> set_tray_menu(const std::vector<TrayMenuItem>& items) override;

    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> log_dir() override;

    // Main thread only; for tests and for the program's own smoke checks.
    GtkWindow* native_window(const std::string& label);
    WebKitWebView* web_view(const std::string& label);
    gtk::Tray* tray() { return tray_.get(); }

private:
    struct Window;
    struct ButtonPress {
        guint button = 0;
        double root_x = 0;
        double root_y = 0;
        guint32 time = 0;
    };

    GtkShell(AppDescription description, GtkShellOptions options);

    Result<void> create_window_on_main(const WindowOptions& options);
    Window* find(const std::string& label);
    Result<Window*> lookup(const std::string& label);
    Window* find_by_id(std::uint64_t id);
    WebKitWebView* related_view();

    void dispatch_window_event(Window& window, WindowEvent& event);
    void request_close(Window& window);
    void forget_window(Window& window);
    void deliver_to_page(std::uint64_t window_id, const std::string& script);
    void reply(std::uint64_t window_id, const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value);
    void handle_message(Window& window, const std::string& json);
    void handle_invoke(Window& window, nlohmann::json id, std::string name, nlohmann::json arguments);
    void handle_window_operation(Window& window, const nlohmann::json& id, const std::string& name,
                                 const nlohmann::json& arguments);
    void open_file_dialog(Window& window, const nlohmann::json& id, const nlohmann::json& arguments);

    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
    static void on_active_changed(GObject* object, GParamSpec* spec, gpointer data);
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data);
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);

    AppDescription description_;
    GtkShellOptions options_;

    gtk::GObjectPtr<WebKitWebContext> context_;
    gtk::GObjectPtr<WebKitSettings> settings_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::uint64_t next_window_id_ = 1;
    std::unique_ptr<gtk::Tray> tray_;

    CommandHandler command_handler_;
    WindowEventHandler window_event_handler_;
    TrayClickHandler tray_click_handler_;
    TrayMenuHandler tray_menu_handler_;

    bool running_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
    // Work posted to the main loop checks this before touching the shell.
    std::shared_ptr<GtkShell*> alive_;
};

}  // namespace odb::platform
