#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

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
    bool focused = true;
    bool click_through = false;  // pointer input passes to what lies below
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
struct Invocation {
    std::string command;
    nlohmann::json arguments;  // the JSON arguments object ({} when none)
    std::string window_label;  // the calling window; handlers never depend on it
    std::function<void(std::string json_text)> resolve;
    std::function<void(std::string error_text)> reject;
};

// Returns whether the command name is known; an unknown name is rejected by
// the shell with "Command {} not found".
using CommandHandler = std::function<bool(Invocation)>;
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;
using TrayClickHandler = std::function<void()>;
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

// The desktop shell the features talk to: windows by label, events to every
// window, the tray, monitors, paths and the process. Every method may be
// called from any thread; window work is carried out on the main thread,
// and the calls that return a value wait for it there.
class Shell {
public:
    virtual ~Shell() = default;

    // Handlers are set before run().
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    virtual void set_tray_handlers(TrayClickHandler on_click, TrayMenuHandler on_menu) = 0;

    // Creates the configured windows and the tray icon, calls `setup` on the
    // main thread, then runs the event loop until exit(). A setup error is
    // reported as "Failed to setup app: {}" and gives exit code 1.
    virtual int run(std::function<Result<void>()> setup) = 0;
    virtual void exit(int code) = 0;
    // Releases the single-instance guard and replaces the process with a new
    // start of the same program; returns only on failure.
    virtual Result<void> restart() = 0;
    // Runs `task` on the main thread, soon, without waiting for it.
    virtual void post(std::function<void()> task) = 0;

    // Windows.
    virtual Result<void> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual Result<void> show_window(const std::string& label) = 0;
    virtual Result<void> hide_window(const std::string& label) = 0;
    virtual Result<void> minimize_window(const std::string& label) = 0;
    virtual Result<void> focus_window(const std::string& label) = 0;
    // Closes without asking: no close_requested, then destroyed.
    virtual Result<void> close_window(const std::string& label) = 0;
    virtual Result<void> toggle_maximize(const std::string& label) = 0;
    virtual Result<void> set_position(const std::string& label, PhysicalPosition position) = 0;
    virtual Result<void> set_size(const std::string& label, PhysicalSize inner_size) = 0;
    virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
    virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
    virtual Result<double> scale_factor(const std::string& label) = 0;

    // Sends an event to every window's pages; the payload is JSON text.
    virtual Result<void> emit(const std::string& event, const std::string& payload_json) = 0;

    virtual std::optional<Monitor> primary_monitor() = 0;

    // The tray icon created from the application description.
    virtual bool has_tray() = 0;
    virtual Result<void> set_tray_menu(const std::vector<TrayMenuItem>& items) = 0;

    // Folders: the executable's folder, the app-data and the log folder.
    virtual Result<std::filesystem::path> resource_dir() = 0;
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> log_dir() = 0;
};

}  // namespace odb::platform
