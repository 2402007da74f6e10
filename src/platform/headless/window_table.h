#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "platform/shell.h"

namespace odb::platform::headless {

// One window of the headless shell; geometry in physical pixels, the size
// being the inner size.
struct WindowRecord {
    WindowOptions options;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::optional<PhysicalRect> geometry_before_maximize;
};

struct QueuedWindowEvent {
    std::string label;
    WindowEvent event;
};

// The windows in creation order and what a window manager would do to
// them. Each change appends the events a desktop would report to `events`.
class WindowTable {
public:
    using Events = std::vector<QueuedWindowEvent>;

    explicit WindowTable(std::optional<Monitor> monitor) : monitor_(std::move(monitor)) {}

    Result<void> create(const WindowOptions& options, Events& events);
    Result<void> show(const std::string& label, Events& events);
    Result<void> hide(const std::string& label, Events& events);
    Result<void> minimize(const std::string& label, Events& events);
    // As a window manager presents a window: shown, restored and focused.
    Result<void> focus(const std::string& label, Events& events);
    Result<void> destroy(const std::string& label, Events& events);
    Result<void> toggle_maximize(const std::string& label, Events& events);
    Result<void> move(const std::string& label, PhysicalPosition position, Events& events);
    // Never below the window's minimum size.
    Result<void> resize(const std::string& label, PhysicalSize size, Events& events);

    const WindowRecord* find(const std::string& label) const;
    std::vector<std::string> labels() const;
    double scale_factor() const { return monitor_ ? monitor_->scale_factor : 1.0; }
    const std::optional<Monitor>& monitor() const { return monitor_; }

private:
    WindowRecord* find_mutable(const std::string& label);
    Result<WindowRecord*> require(const std::string& label);
    void set_focus(WindowRecord* window, Events& events);
    void set_geometry(WindowRecord& window, PhysicalRect geometry, Events& events);
    PhysicalSize clamp_to_minimum(const WindowRecord& window, PhysicalSize size) const;

    std::optional<Monitor> monitor_;
    std::vector<WindowRecord> windows_;
};

// The record as GET /windows reports it.
OrderedJson window_to_json(const WindowRecord& window);

}  // namespace odb::platform::headless
