/*
 * Keeps a headless shell's windows in a vector, in creation order and keyed by label, and acts as
 * the window manager for them. Each public operation first finds the record through require, so an
 * unknown label fails before anything changes. It then updates the record's flags and geometry and
 * appends the events a desktop would report to the caller's list. Geometry is stored in physical
 * pixels, converted from the logical option values by the monitor's scale factor, or 1.0 without a
 * monitor. Focus belongs to at most one window: set_focus takes it from every other window before
 * giving it. window_to_json reports one record with its options and current state.
 */
#include "platform/headless/window_table.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/json.h"

namespace odb::platform::headless {
namespace {

// A window created without a size gets what a desktop typically offers.
constexpr LogicalSize kDefaultInnerSize{800, 600};

// Rounds to the nearest pixel, halves away from zero, and clamps negative results to 0. For
// example, 333 at scale 1.25 gives 416.25 and then 416, and -3 gives 0.
std::uint32_t to_physical_length(double logical, double scale) {
    long length = std::lround(logical * scale);
    return length < 0 ? 0 : static_cast<std::uint32_t>(length);
}
std::int32_t to_physical_coordinate(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

// Value-initialises the event, so every field other than kind keeps its default; callers set only
// the fields their kind uses.
WindowEvent event_of(WindowEventKind kind) {
    WindowEvent event{};
    event.kind = kind;
    return event;
}

}  // namespace


WindowRecord* WindowTable::find_mutable(const std::string& label) {
    // A linear search. create refuses duplicate labels, so the first match is the only one.
    auto found = std::ranges::find(windows_, label, [](const WindowRecord& w) { return w.options.label; });
    return found == windows_.end() ? nullptr : &*found;
}

const WindowRecord* WindowTable::find(const std::string& label) const {
    // Reuses the mutable lookup; callers only ever get the record back as a const pointer.
    return const_cast<WindowTable*>(this)->find_mutable(label);
}

// Turns a missing label into window_not_found, which TRY in each operation returns before any
// state is touched.
Result<WindowRecord*> WindowTable::require(const std::string& label) {
    if (auto* window = find_mutable(label))
        return window;
    return std::unexpected(window_not_found(label));
}

std::vector<std::string> WindowTable::labels() const {
    std::vector<std::string> labels;
    for (const auto& window : windows_)
        labels.push_back(window.options.label);
    return labels;
}

// A null window clears focus everywhere. Each window that loses focus reports focus_changed with
// focused left false, and all of these come before the gaining window's event with focused true.
// Refocusing the window that already has focus emits nothing.
void WindowTable::set_focus(WindowRecord* window, Events& events) {
    for (auto& other : windows_) {
        if (&other != window && other.focused) {
            other.focused = false;
            auto lost = event_of(WindowEventKind::focus_changed);
            events.push_back({other.options.label, lost});
        }
    }
    if (window && !window->focused) {
        window->focused = true;
        auto gained = event_of(WindowEventKind::focus_changed);
        gained.focused = true;
        events.push_back({window->options.label, gained});
    }
}

// Reports moved before resized, and only for the parts that actually changed; identical geometry
// yields no events.
void WindowTable::set_geometry(WindowRecord& window, PhysicalRect geometry, Events& events) {
    if (geometry.position != window.position) {
        window.position = geometry.position;
        auto moved = event_of(WindowEventKind::moved);
        moved.position = geometry.position;
        events.push_back({window.options.label, moved});
    }
    if (geometry.size != window.size) {
        window.size = geometry.size;
        auto resized = event_of(WindowEventKind::resized);
        resized.size = geometry.size;
        events.push_back({window.options.label, resized});
    }
}

// The minimum is logical, so it is scaled here, and it can only grow a size. A minimum of 400x300
// at scale 2 against a requested 600x500 gives 800x600.
PhysicalSize WindowTable::clamp_to_minimum(const WindowRecord& window, PhysicalSize size) const {
    if (!window.options.min_size)
        return size;
    double scale = scale_factor();
    return {std::max(size.width, to_physical_length(window.options.min_size->width, scale)),
            std::max(size.height, to_physical_length(window.options.min_size->height, scale))};
}

Result<void> WindowTable::create(const WindowOptions& options, Events& events) {
    if (options.label.empty())
        return fail("A window needs a label");
    if (find(options.label))
        return fail(fmt::format("A window with the label {} already exists", options.label));

    double scale = scale_factor();
    WindowRecord window;
    window.options = options;
    // Without an inner size the window is 800x600 logical, which at scale 1.5 becomes 1200x900
    // before the minimum is applied.
    LogicalSize logical = options.inner_size.value_or(kDefaultInnerSize);
    window.size = {to_physical_length(logical.width, scale), to_physical_length(logical.height, scale)};
    window.size = clamp_to_minimum(window, window.size);
    if (options.position) {
        window.position = {to_physical_coordinate(options.position->x, scale),
                           to_physical_coordinate(options.position->y, scale)};
    } else if (monitor_) {
        // Without a position a window manager centres new windows.
        const PhysicalRect& area = monitor_->work_area;
        // The casts to signed let the difference go negative instead of wrapping. A 1200-wide
        // window in a 1920-wide area starting at 0 gets x = 360, and a window wider than the area
        // starts left of it.
        auto centred = [](std::int32_t start, std::uint32_t outer, std::uint32_t inner) {
            return start + (static_cast<std::int32_t>(outer) - static_cast<std::int32_t>(inner)) / 2;
        };
        window.position = {centred(area.position.x, area.size.width, window.size.width),
                           centred(area.position.y, area.size.height, window.size.height)};
    }
    // Fullscreen wins over maximized. Fullscreen covers the whole monitor, while maximized covers
    // only the work area and saves the earlier geometry for toggle_maximize. Without a monitor,
    // both options leave the flags false.
    if (monitor_ && options.fullscreen) {
        window.fullscreen = true;
        window.position = monitor_->position;
        window.size = monitor_->size;
    } else if (monitor_ && options.maximized) {
        window.maximized = true;
        window.geometry_before_maximize = PhysicalRect{window.position, window.size};
        window.position = monitor_->work_area.position;
        window.size = monitor_->work_area.size;
    }
    // Creation itself reports nothing; the only event it can cause is the focus change below.
    window.visible = options.visible;
    windows_.push_back(std::move(window));
    // The pointer to the vector's last element is taken after push_back, so it refers to the
    // stored record. The window gets focus only when it is visible, asks for focus and accepts it.
    if (options.visible && options.focused && options.accept_focus)
        set_focus(&windows_.back(), events);
    return {};
}

// Showing a window changes only its flag and reports no event.
Result<void> WindowTable::show(const std::string& label, Events&) {
    WindowRecord* window = TRY(require(label));
    window->visible = true;
    return {};
}

Result<void> WindowTable::hide(const std::string& label, Events& events) {
    WindowRecord* window = TRY(require(label));
    window->visible = false;
    // Hiding the focused window leaves no window focused, which produces one focus_changed event.
    if (window->focused)
        set_focus(nullptr, events);
    return {};
}

Result<void> WindowTable::minimize(const std::string& label, Events& events) {
    WindowRecord* window = TRY(require(label));
    window->minimized = true;
    if (window->focused)
        set_focus(nullptr, events);
    return {};
}

// Presents the window even when it refuses focus; in that case it becomes visible and restored but
// focus stays where it was.
Result<void> WindowTable::focus(const std::string& label, Events& events) {
    WindowRecord* window = TRY(require(label));
    window->visible = true;
    window->minimized = false;
    if (window->options.accept_focus)
        set_focus(window, events);
    return {};
}

Result<void> WindowTable::destroy(const std::string& label, Events& events) {
    // Fails on an unknown label before anything is erased. A focused window is removed without a
    // focus_changed event; only destroyed is reported.
    TRY(require(label));
    std::erase_if(windows_, [&](const WindowRecord& w) { return w.options.label == label; });
    events.push_back({label, event_of(WindowEventKind::destroyed)});
    return {};
}

// Restoring uses the saved geometry when there is one. Maximizing without a monitor sets the flag
// and saves the geometry but does not change it, so no events are reported.
Result<void> WindowTable::toggle_maximize(const std::string& label, Events& events) {
    WindowRecord* window = TRY(require(label));
    if (window->maximized) {
        window->maximized = false;
        if (window->geometry_before_maximize)
            set_geometry(*window, *window->geometry_before_maximize, events);
        window->geometry_before_maximize.reset();
    } else {
        window->maximized = true;
        window->geometry_before_maximize = PhysicalRect{window->position, window->size};
        if (monitor_)
            set_geometry(*window, monitor_->work_area, events);
    }
    return {};
}

Result<void> WindowTable::move(const std::string& label, PhysicalPosition position, Events& events) {
    WindowRecord* window = TRY(require(label));
    // A move keeps the size, while a resize keeps the position and is raised to the minimum size.
    set_geometry(*window, {position, window->size}, events);
    return {};
}

Result<void> WindowTable::resize(const std::string& label, PhysicalSize size, Events& events) {
    WindowRecord* window = TRY(require(label));
    set_geometry(*window, {window->position, clamp_to_minimum(*window, size)}, events);
    return {};
}

// Options are reported as they were given, in logical units, with absent optional values as null.
// State fields are in physical pixels, and OrderedJson keeps the keys in the order written here.
OrderedJson window_to_json(const WindowRecord& window) {
    const WindowOptions& o = window.options;
    auto logical_size = [](const std::optional<LogicalSize>& size) -> OrderedJson {
        if (!size)
            return nullptr;
        return {{"width", size->width}, {"height", size->height}};
    };
    OrderedJson options = {
        {"innerSize", logical_size(o.inner_size)},
        {"minSize", logical_size(o.min_size)},
        {"position", o.position ? OrderedJson{{"x", o.position->x}, {"y", o.position->y}} : OrderedJson(nullptr)},
        {"decorations", o.decorations},
        {"shadow", o.shadow},
        {"resizable", o.resizable},
        {"transparent", o.transparent},
        {"alwaysOnTop", o.always_on_top},
        {"skipTaskbar", o.skip_taskbar},
        {"fullscreen", o.fullscreen},
        {"maximized", o.maximized},
        {"visible", o.visible},
        {"focused", o.focused},
        {"acceptFocus", o.accept_focus},
        {"keepRaised", o.keep_raised},
        {"clickThrough", o.click_through},
        {"acceleratedCompositing", o.accelerated_compositing},
    };
    return {
        {"label", o.label},
        {"url", o.url},
        {"title", o.title},
        {"options", std::move(options)},
        {"visible", window.visible},
        {"minimized", window.minimized},
        {"maximized", window.maximized},
        {"fullscreen", window.fullscreen},
        {"focused", window.focused},
        {"position", {{"x", window.position.x}, {"y", window.position.y}}},
        {"size", {{"width", window.size.width}, {"height", window.size.height}}},
    };
}

}  // namespace odb::platform::headless
