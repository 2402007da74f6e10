#pragma once

// Toast windows: numbered, tracked oldest first, sized and placed when their
// page reports its size, closed after 5 s, restacked when one goes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/shared.h"
#include "platform/shell.h"

namespace odb::ha {

inline constexpr std::chrono::milliseconds kToastLifetime{5000};

// The two shared records of the toasts (fields of the application state).
struct ToastBook {
    SharedHandle<std::uint32_t> toast_counter;
    SharedHandle<std::vector<std::string>> active_toasts;  // labels, oldest first
};

// What the toast code needs of the program.
struct ToastContext {
    platform::Shell& shell;
    Runtime& runtime;
    ToastBook book;
};

// Opens "toast_{n}" hidden at 100 x 100 on the toast page and schedules its
// auto-close; returns once the window exists. A window that cannot be built
// leaves nothing behind: its label leaves the list again.
Result<void> create_toast_window(ToastContext context, const std::string& title, const std::string& message,
                                 const std::optional<std::string>& image_path);

// The page's size report: sizes, places (stacked over the toasts below it,
// each assumed as tall as this one) and shows the toast.
Result<void> report_toast_size(ToastContext context, const std::string& label, double width, double height);

// Closes the toast unless the user did already, then restacks the rest.
void auto_close_toast(platform::Shell& shell, const std::string& label,
                      const SharedHandle<std::vector<std::string>>& active_toasts);

// For every destroyed "toast_" window: drops its label and restacks.
void handle_toast_closed(platform::Shell& shell, const ToastBook& book, const std::string& label);

// Moves the toasts named in `labels` (oldest first) into their slots.
void reposition_toasts(platform::Shell& shell, const std::vector<std::string>& labels);

// The primary monitor's taskbar height in logical pixels at `scale`
// (48 when the shell reports no monitor).
double get_taskbar_height(platform::Shell& shell, double scale);

}  // namespace odb::ha
