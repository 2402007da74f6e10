#pragma once

// The arithmetic of toast windows: their page address and window options,
// the taskbar height and where each toast sits in the stack; and the
// countdown window's. Pure functions, no shell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/percent_encoding.h"
#include "platform/shell.h"

namespace odb::ha {

// Logical pixels.
inline constexpr double kToastRightMargin = 20;
inline constexpr double kToastBottomMargin = 10;
inline constexpr double kToastGap = 12;
inline constexpr double kFallbackTaskbarHeight = 48;
inline constexpr double kFallbackToastHeight = 100;
inline constexpr double kFallbackToastWidth = 400;

// "/toast?title=..&message=..&image=..", values percent-encoded; without an
// image the tail is the page's default icon.
std::string toast_page_address(std::string_view title, std::string_view message,
                               const std::optional<std::string>& image_path);

// "/countdown?action=..&duration=..", the action percent-encoded so that
// "&" or "#" in it cannot cut it short.
std::string countdown_page_address(std::string_view action, std::uint32_t duration);

// "countdown", "Action Countdown": borderless, full screen, transparent,
// always on top and raised again over any window that comes over it, not
// resizable by the user, shown without taking the keyboard.
platform::WindowOptions countdown_window_options(std::string_view action, std::uint32_t duration);

// A toast window "toast_{n}" on its page: hidden, borderless, 100 x 100 until
// its page reports its size, always on top, outside the taskbar, never
// taking the keyboard.
platform::WindowOptions toast_window_options(std::string label, std::string page_address);

// The physical height the work area leaves out at the top and the bottom of
// the monitor; side panels count nothing.
std::int32_t taskbar_physical_height(const platform::PhysicalRect& monitor, const platform::PhysicalRect& work_area);

// The logical top-left corner of a toast of `toast` size on the monitor at
// `monitor` (physical pixels, at `scale`): right-aligned, its bottom edge
// `offset_below` above the lowest slot, which sits `taskbar` + the bottom
// margin above the monitor's bottom edge. The monitor's place counts: X
// puts the primary monitor anywhere on the screen, not only at its origin.
platform::LogicalPosition toast_position(const platform::PhysicalRect& monitor, double scale, double taskbar,
                                         platform::LogicalSize toast, double offset_below);

// The space the toasts below stack index `index` take when each of them is
// assumed to be `height` tall (the first placement of a toast).
double uniform_stack_offset(std::size_t index, double height);

// A toast's logical size while restacking: its outer physical size divided
// by the monitor's scale, the fallbacks when it could not be read.
platform::LogicalSize restack_size(const std::optional<platform::PhysicalSize>& outer, double scale);

// How many toasts of the fallback height stack into the primary monitor's
// work area (at least one); a 1080-pixel screen with the fallback taskbar
// when no monitor is known.
std::size_t toasts_that_fit(const std::optional<platform::Monitor>& primary);

// The physical position the shell gets for a logical one (rounded to the
// nearest pixel, only at the very end).
platform::PhysicalPosition to_physical(platform::LogicalPosition position, double scale);
platform::PhysicalSize to_physical(platform::LogicalSize size, double scale);

}  // namespace odb::ha
