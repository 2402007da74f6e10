/*
 * Computes toast and countdown window settings and toast placement from monitor rectangles, with
 * no calls into the shell. The address builders feed the window options. taskbar_physical_height,
 * toast_position and the stack offsets give logical coordinates, and to_physical rounds those to
 * pixels only at the end.
 */
#include "ha/toast_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace odb::ha {

std::string toast_page_address(std::string_view title, std::string_view message,
                               const std::optional<std::string>& image_path) {
    // Title, message and image path are each percent-encoded. Without an image, the fixed icon
    // path is appended unencoded.
    std::string address = fmt::format("/toast?title={}&message={}", percent_encode(title), percent_encode(message));
    if (image_path)
        address += "&image=" + percent_encode(*image_path);
    else
        address += "&image=icons/128x128.png";
    return address;
}

std::string countdown_page_address(std::string_view action, std::uint32_t duration) {
    return fmt::format("/countdown?action={}&duration={}", percent_encode(action), duration);
}

platform::WindowOptions countdown_window_options(std::string_view action, std::uint32_t duration) {
    platform::WindowOptions options;
    options.label = "countdown";
    options.title = "Action Countdown";
    options.url = countdown_page_address(action, duration);
    options.fullscreen = true;
    options.decorations = false;
    options.shadow = false;
    options.transparent = true;
    options.always_on_top = true;
    options.resizable = false;
    // Shown without the keyboard, so that no typing that goes on elsewhere
    // confirms the action; the user's click or key gives it the keyboard.
    // No window activated afterwards may hide it.
    options.focused = false;
    options.keep_raised = true;
    return options;
}

platform::WindowOptions toast_window_options(std::string label, std::string page_address) {
    platform::WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(page_address);
    options.title = "Notification";
    options.inner_size = platform::LogicalSize{100, 100};
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.visible = false;
    // Never the keyboard: what the user types goes on into the window they
    // type in, passwords included.
    options.focused = false;
    options.accept_focus = false;
    options.shadow = false;
    options.accelerated_compositing = false;
    return options;
}

// The 64-bit sums avoid int32 overflow when a position and a height are added. For example, a
// monitor at y=0 with height 1080 and a work area at y=0 with height 1032 gives 48.
std::int32_t taskbar_physical_height(const platform::PhysicalRect& monitor, const platform::PhysicalRect& work_area) {
    // Edges as the desktop reports them: right and bottom are exclusive.
    std::int64_t monitor_top = monitor.position.y;
    std::int64_t monitor_bottom = monitor_top + monitor.size.height;
    std::int64_t work_top = work_area.position.y;
    std::int64_t work_bottom = work_top + work_area.size.height;
    return static_cast<std::int32_t>((monitor_bottom - work_bottom) + (work_top - monitor_top));
}

// For example, a monitor at x=0 that is 3840x2160 at scale 2 has right edge 1920 and bottom edge
// 1080. A 400x100 toast with taskbar 24 and offset 0 then lands at x=1920-400-20=1500 and
// y=1080-24-10-0-100=946.
platform::LogicalPosition toast_position(const platform::PhysicalRect& monitor, double scale, double taskbar,
                                         platform::LogicalSize toast, double offset_below) {
    double right = (static_cast<double>(monitor.position.x) + monitor.size.width) / scale;
    double bottom = (static_cast<double>(monitor.position.y) + monitor.size.height) / scale;
    double x = right - toast.width - kToastRightMargin;
    double y = bottom - taskbar - kToastBottomMargin - offset_below - toast.height;
    return {x, y};
}

// For example, index 2 with height 100 gives 2*(100+12)=224.
double uniform_stack_offset(std::size_t index, double height) {
    return static_cast<double>(index) * (height + kToastGap);
}

// When the outer size cannot be read, the fallback is 400x100.
platform::LogicalSize restack_size(const std::optional<platform::PhysicalSize>& outer, double scale) {
    if (!outer)
        return {kFallbackToastWidth, kFallbackToastHeight};
    return {outer->width / scale, outer->height / scale};
}

std::size_t toasts_that_fit(const std::optional<platform::Monitor>& primary) {
    // With no monitor the height is 1080-48=1032, so fitting is floor((1032-10+12)/112)=9. Nine
    // toasts take 900+8*12+10=1006, which fits within 1032.
    double work_height = primary ? primary->work_area.size.height / primary->scale_factor : 1080 - kFallbackTaskbarHeight;
    // n toasts take n heights and n - 1 gaps above the bottom margin.
    double fitting = std::floor((work_height - kToastBottomMargin + kToastGap) / (kFallbackToastHeight + kToastGap));
    // The negated test also catches NaN, so negative, zero and NaN counts all become one.
    if (!(fitting >= 1))
        return 1;
    return static_cast<std::size_t>(std::min(fitting, 10000.0));  // a scale of 0 gives infinity
}

namespace {
// Clamps to T's range instead of converting out of range. NaN fails the first test and gives the
// minimum. For example, -3.6 as uint32 gives 0, and 5e9 as uint32 gives its maximum.
template <class T>
T rounded(double value) {
    double r = std::round(value);
    if (!(r >= static_cast<double>(std::numeric_limits<T>::min())))
        return std::numeric_limits<T>::min();
    if (r >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}
}  // namespace

// For example, x=1500.25 at scale 1.5 becomes 2250.375, which rounds to 2250.
platform::PhysicalPosition to_physical(platform::LogicalPosition position, double scale) {
    return {rounded<std::int32_t>(position.x * scale), rounded<std::int32_t>(position.y * scale)};
}

platform::PhysicalSize to_physical(platform::LogicalSize size, double scale) {
    return {rounded<std::uint32_t>(size.width * scale), rounded<std::uint32_t>(size.height * scale)};
}

}  // namespace odb::ha
