#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"

namespace odb::platform {

struct LogicalSize {
    double width = 0;
    double height = 0;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    PhysicalRect work_area;  // the monitor less panels and docks
};

// Everything a window is created with. Sizes and positions are logical pixels.
struct WindowOptions {
    std::string label;
    // A UI route ("/", "/toast?title=...") or an absolute URL ("file:///...").
    std::string url = "/";
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalPosition> position;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool transparent = false;  // transparent window and page background
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focused = true;  // given the keyboard when it is shown
    // False: never takes the keyboard, not at its showing, not by a click;
    // it still gets the pointer's clicks (toasts).
    bool accept_focus = true;
    // Raised again whenever another window comes over it, for a window that
    // no other may hide (the countdown before a power action). It takes keys
    // only once the user has clicked it since it got the keyboard: a window
    // manager may give a raised window the keyboard on its own.
    bool keep_raised = false;
    bool click_through = false;  // pointer input passes to what lies below
    // False: the page is drawn without accelerated compositing, which takes
    // far less memory but draws no backdrop filters, WebGL or 3D transforms.
    // For small pages that use none of them (toasts).
    bool accelerated_compositing = true;
};

enum class WindowEventKind { close_requested, destroyed, focus_changed, moved, resized };

struct WindowEvent {
    WindowEventKind kind;
    bool focused = false;            // focus_changed: the new state
    PhysicalPosition position;       // moved
    PhysicalSize size;               // resized
    // close_requested: the handler calls this to keep the window open.
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

enum class ResizeDirection { north, south, east, west, north_east, north_west, south_east, south_west };

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots: "mp3", "wav"
};

// What a page asks of the open-file dialog: {title?, filters?: [{name, extensions}]}.
// Without a title the dialog has the desktop's own.
struct OpenFileRequest {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
};

// A page may send anything: only texts count, and a filter without a text
// name is named "".
OpenFileRequest open_file_request_from_json(const nlohmann::json& arguments);

// What the shell creates before setup runs: the configured windows and the
// tray icon, and what a restart must release first.
struct AppDescription {
    std::vector<WindowOptions> windows;
    std::string tray_id = "main-tray";
    std::filesystem::path tray_icon;        // a PNG file
    std::function<void()> before_restart;   // releases the single-instance guard
};

// One call from a page. The reply goes back exactly once, from any thread:
// success with a JSON text, or failure with an error text. Replies travel as
// JSON text so that record fields keep their order on the way to the page.
//
// The arguments stay text too: where the call arrives the shell only checks
// that they are one well-formed JSON object, and the command reads them on
// the thread that runs it (a frame's bytes are never built into a tree).
struct Invocation {
    std::string command;
    std::string arguments;     // the JSON text of the arguments object ("{}" when none)
    std::string window_label;  // the calling window; handlers never depend on it
    std::function<void(std::string json_text)> resolve;
    std::function<void(std::string error_text)> reject;
};

// Returns whether the command name is known; an unknown name is rejected by
// the shell with "Command {} not found".
using CommandHandler = std::function<bool(Invocation)>;
using WindowEventListener = std::function<void(const std::string& label, WindowEvent& event)>;
using TrayClickHandler = std::function<void()>;
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

// Window operations for callers that need no answer (toasts, the frame road):
// queued for the main thread, and a window gone by then is no error.
namespace window_request {
struct Show {};
struct Hide {};
struct Minimize {};
struct Focus {};
struct Close {};
struct ToggleMaximize {};
struct Move {
    PhysicalPosition position;
};
struct Resize {
    PhysicalSize inner_size;
};
}  // namespace window_request
using WindowRequest = std::variant<window_request::Show, window_request::Hide, window_request::Minimize,
                                   window_request::Focus, window_request::Close, window_request::ToggleMaximize,
                                   window_request::Move, window_request::Resize>;

// The two bridges a page talks over (docs/bridge.md): WebKit's script
// messages and HTTP on 127.0.0.1. They offer and word a few of the window
// operations apart; the front's one table of them says where.
enum class BridgeTransport { webkit, http };

// The answer to a page's window operation, given once: a JSON value, or the
// error text (kind not_found for a window or an operation that is not there).
using WindowOperationReply = std::function<void(Result<OrderedJson>)>;

// The answer to a page's command, as its bridge sends it on: the JSON text
// the command gave, or the error text (kind not_found for a command that is
// not there, bad_reply for a reply that is not JSON). The command may answer
// from any thread; a bridge sends only the first answer on.
using InvocationReply = std::function<void(Result<std::string>)>;

// The texts both shells give.
Error window_not_found(std::string_view label);
Error command_not_found(std::string_view command);
Error shell_stopped();

// The desktop shell the features talk to: windows by label, events to one or
// every window, the tray, monitors, paths and the process.
//
// This front is the same for every shell: it checks arguments and words the
// errors, carries every window operation to the main thread (waiting for the
// answer, or not, as the caller chooses), refuses calls once the loop has
// stopped, and hands window events to the listeners of their label. A shell
// implements the *_impl hooks; the window hooks run on the main thread and
// only for a label that has a window.
class Shell {
public:
    virtual ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Set before run().
    void set_command_handler(CommandHandler handler);
    void set_tray_handlers(TrayClickHandler on_click, TrayMenuHandler on_menu);

    // Window events reach, on the main thread and in the order they were
    // added, the listeners of the window's label (on_window_event) and of
    // every prefix of it (on_window_events_with_prefix; "" is every window).
    using ListenerId = std::uint64_t;
    ListenerId on_window_event(std::string label, WindowEventListener listener);
    ListenerId on_window_events_with_prefix(std::string prefix, WindowEventListener listener);
    void remove_window_event_listener(ListenerId id);

    // Creates the configured windows and the tray icon, calls `setup` on the
    // main thread, then runs the event loop until exit(). A setup error is
    // reported as "Failed to setup app: {}" and gives exit code 1.
    int run(std::function<Result<void>()> setup);
    void exit(int code);
    // Releases the single-instance guard and replaces the process with a new
    // start of the same program; returns only on failure.
    Result<void> restart();
    // Runs `task` on the main thread, soon, without waiting for it.
    void post(std::function<void()> task);
    // True once the event loop has ended: window calls then fail with
    // "The shell has stopped" (or answer nothing) instead of waiting.
    bool stopped() const;

    // Windows; these wait for the main thread's answer.
    Result<void> create_window(const WindowOptions& options);
    bool has_window(const std::string& label);
    std::vector<std::string> window_labels();
    Result<void> show_window(const std::string& label);
    Result<void> hide_window(const std::string& label);
    Result<void> minimize_window(const std::string& label);
    Result<void> focus_window(const std::string& label);
    // Closes without asking: no close_requested, then destroyed.
    Result<void> close_window(const std::string& label);
    // Asks as the user's close does: close_requested reaches the listeners,
    // and the window closes unless one of them keeps it.
    Result<void> request_close(const std::string& label);
    Result<void> toggle_maximize(const std::string& label);
    Result<void> set_position(const std::string& label, PhysicalPosition position);
    Result<void> set_size(const std::string& label, PhysicalSize inner_size);
    Result<PhysicalPosition> outer_position(const std::string& label);
    Result<PhysicalSize> inner_size(const std::string& label);
    // With the window's frame, where it has one.
    Result<PhysicalSize> outer_size(const std::string& label);
    Result<double> scale_factor(const std::string& label);
    // Whether the window is maximised (by the window manager, the user or us).
    Result<bool> is_maximized(const std::string& label);
    // The monitor the window is on (the nearest one); none when none is known.
    Result<std::optional<Monitor>> current_monitor(const std::string& label);

    // Does not wait; see WindowRequest.
    void request(const std::string& label, WindowRequest request);

    // Whether a page of the window `label` is open to take events now. A
    // headless window's page is open only while a browser shows it (it holds
    // the window's event stream); a GTK window always holds its page.
    bool page_open(const std::string& label);

    // Sends an event to every window's pages, or to the pages of one window
    // (a label without a window gets nothing); the payload is JSON text.
    // Neither waits for the pages.
    Result<void> emit(const std::string& event, const std::string& payload_json);
    Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload_json);

    std::optional<Monitor> primary_monitor();
    // Every monitor of the desktop (empty when none is known).
    std::vector<Monitor> monitors();

    // The tray icon created from the application description.
    bool has_tray();
    Result<void> set_tray_menu(const std::vector<TrayMenuItem>& items);

    // Folders: the executable's folder, the app-data and the log folder.
    Result<std::filesystem::path> resource_dir();
    Result<std::filesystem::path> app_data_dir();
    Result<std::filesystem::path> log_dir();

protected:
    Shell();

    // For the shells, on the main thread: what happened reaches the program.
    void deliver_window_event(const std::string& label, WindowEvent& event);
    // False for a name the handler does not know: the shell then answers
    // command_not_found with the status its transport uses for it.
    bool deliver_invocation(Invocation call);
    void deliver_tray_click();
    void deliver_tray_menu(const std::string& item_id);
    // Main thread: a page's command call (the WebKit bridge's "invoke"
    // messages, the HTTP bridge's POST /invoke/CMD), handed to the command
    // handler for both bridges; its answers reach `reply` checked and worded.
    void invoke_from_page(BridgeTransport transport, std::string command, std::string arguments,
                          std::string window_label, InvocationReply reply);
    // Main thread: one of a page's operations on the window `label` (the
    // WebKit bridge's "shell" messages, the HTTP bridge's /windows/LABEL/ACTION),
    // read and run here for both bridges; answers through `reply` exactly once.
    void run_window_operation(BridgeTransport transport, const std::string& label, const std::string& name,
                              const nlohmann::json& arguments, WindowOperationReply reply);
    // The loop has ended: calls waiting for the main thread are released.
    void mark_stopped();
    // The shell is going: work the front queued for the main thread does nothing.
    void forget_queued_work();

    virtual int run_impl(std::function<Result<void>()> setup) = 0;
    // Any thread.
    virtual void exit_impl(int code) = 0;
    virtual Result<void> restart_impl() = 0;
    virtual void post_impl(std::function<void()> task) = 0;

    // Main thread only; the label is known to have a window (except create).
    virtual Result<void> create_window_impl(const WindowOptions& options) = 0;
    virtual bool has_window_impl(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels_impl() = 0;
    virtual Result<void> show_window_impl(const std::string& label) = 0;
    virtual Result<void> hide_window_impl(const std::string& label) = 0;
    virtual Result<void> minimize_window_impl(const std::string& label) = 0;
    virtual Result<void> focus_window_impl(const std::string& label) = 0;
    virtual Result<void> close_window_impl(const std::string& label) = 0;
    virtual Result<void> request_close_impl(const std::string& label) = 0;
    virtual Result<void> toggle_maximize_impl(const std::string& label) = 0;
    virtual Result<void> set_position_impl(const std::string& label, PhysicalPosition position) = 0;
    virtual Result<void> set_size_impl(const std::string& label, PhysicalSize inner_size) = 0;
    virtual Result<PhysicalPosition> outer_position_impl(const std::string& label) = 0;
    virtual Result<PhysicalSize> inner_size_impl(const std::string& label) = 0;
    virtual Result<PhysicalSize> outer_size_impl(const std::string& label) = 0;
    virtual Result<double> scale_factor_impl(const std::string& label) = 0;
    virtual Result<bool> is_maximized_impl(const std::string& label) = 0;
    virtual std::optional<Monitor> current_monitor_impl(const std::string& label) = 0;
    // A move drag (no direction) or a resize drag by the pointer; a shell
    // without a pointer has nothing to drag.
    virtual Result<void> start_drag_impl(const std::string& label, std::optional<ResizeDirection> direction) = 0;
    // The open-file dialog over the window: answers a path or null, once,
    // when the user has chosen. A shell without a display answers null.
    virtual void open_file_dialog_impl(const std::string& label, const OpenFileRequest& request,
                                       WindowOperationReply reply);
    virtual std::optional<Monitor> primary_monitor_impl() = 0;
    virtual std::vector<Monitor> monitors_impl() = 0;
    virtual bool has_tray_impl() = 0;
    virtual Result<void> set_tray_menu_impl(const std::vector<TrayMenuItem>& items) = 0;
    // Main thread; by default the window's own page is there with it.
    virtual bool page_open_impl(const std::string& label) { return has_window_impl(label); }

    // Any thread; the payload is valid JSON. `label` none: every window.
    virtual void emit_impl(const std::optional<std::string>& label, const std::string& event,
                           const std::string& payload_json) = 0;

    // Any thread.
    virtual Result<std::filesystem::path> resource_dir_impl() = 0;
    virtual Result<std::filesystem::path> app_data_dir_impl() = 0;
    virtual Result<std::filesystem::path> log_dir_impl() = 0;

private:
    struct Front;
    template <class F>
    auto on_main(F&& task) -> std::invoke_result_t<F>;
    template <class F>
    auto on_window(const std::string& label, F&& operation) -> std::invoke_result_t<F>;
    Result<void> emit_checked(const std::optional<std::string>& label, const std::string& event,
                              const std::string& payload_json);

    std::unique_ptr<Front> front_;
};

}  // namespace odb::platform
