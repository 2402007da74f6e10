#pragma once

// Toast windows: numbered, tracked oldest first, sized, placed and shown when
// their page reports its size, closed 5 s after that, restacked when one goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/shared.h"
#include "platform/shell.h"

namespace odb::ha {

// How long a toast stays on screen, counted from its showing.
inline constexpr std::chrono::milliseconds kToastLifetime{5000};
// A toast whose page never reports its size is closed this long after its
// window was built: long enough for a page that loads slowly on a busy
// machine, short enough that a dead page does not hold its place for good.
inline constexpr std::chrono::milliseconds kUnshownToastLimit{30000};

struct ToastTimes {
    std::chrono::milliseconds lifetime = kToastLifetime;
    std::chrono::milliseconds unshown_limit = kUnshownToastLimit;
};

// A toast that waits for a place on screen, with what starts once it has
// its turn (its notification's sound).
struct ToastRequest {
    std::string title;
    std::string message;
    std::optional<std::string> image_path;
    std::function<void()> when_opened;
};

// Places on screen: a toast holds one from its opening until its label leaves
// the open list; beyond what the work area holds, toasts wait their turn,
// oldest first, and each opens for its full lifetime once a place is free.
struct ToastTurns {
    std::size_t open = 0;
    std::deque<ToastRequest> waiting;
    bool opening_waiting = false;  // a thread is opening the waiting ones
    // Built but not shown yet. Whoever takes a label out, its showing or the
    // timer of its unshown limit, decides how the toast closes.
    std::set<std::string> unshown;
};

// The shared records of the toasts (fields of the application state).
struct ToastBook {
    SharedHandle<std::uint32_t> toast_counter;
    SharedHandle<std::vector<std::string>> active_toasts;  // labels, oldest first
    SharedHandle<ToastTurns> turns;
};

// What the toast code needs of the program.
struct ToastContext {
    platform::Shell& shell;
    Runtime& runtime;
    ToastBook book;
    ToastTimes times{};
};

// Opens "toast_{n}" hidden at 100 x 100 on the toast page, with the limit
// that closes it should it never be shown; returns once the window exists,
// or at once when the work area is full and the toast waits its turn. A
// window that cannot be built leaves nothing behind: its label leaves the
// list again. `when_opened` runs once the toast has had its turn, whether its
// window could be built or not: before this returns, or later on the thread
// that opens the waiting toast.
Result<void> create_toast_window(ToastContext context, const std::string& title, const std::string& message,
                                 const std::optional<std::string>& image_path,
                                 std::function<void()> when_opened = {});

// The page's size report: sizes, places (stacked over the toasts below it,
// each assumed as tall as this one) and shows the toast, whose lifetime
// starts then (at its first showing only).
Result<void> report_toast_size(ToastContext context, const std::string& label, double width, double height);

// Closes the toast unless the user did already, then restacks the rest and
// opens the waiting toast that takes its place.
void auto_close_toast(ToastContext context, const std::string& label);

// For every destroyed "toast_" window: drops its label, restacks, and opens
// a waiting toast when the label still held its place.
void handle_toast_closed(ToastContext context, const std::string& label);

// Moves the toasts named in `labels` (oldest first) into their slots.
void reposition_toasts(platform::Shell& shell, const std::vector<std::string>& labels);

// The primary monitor's taskbar height in logical pixels at `scale`
// (48 when the shell reports no monitor).
double get_taskbar_height(platform::Shell& shell, double scale);

}  // namespace odb::ha
