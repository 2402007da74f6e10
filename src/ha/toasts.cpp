#include "ha/toasts.h"

#include <algorithm>

#include "core/debug_format.h"
#include "core/log.h"
#include "core/record.h"
#include "ha/toast_layout.h"

namespace odb::ha {
namespace {

constexpr char kTarget[] = "app_lib";

std::string num(double value) { return shortest_number(value, false); }

// The monitor the toasts stack on: the primary one, where the taskbar is
// measured too. A toast not shown yet sits wherever the shell made it (at
// the screen's origin, on whatever monitor is there), so its own monitor
// says nothing; that one only when no primary is known. None when neither
// can be read.
std::optional<platform::Monitor> monitor_of(platform::Shell& shell, const std::string& label) {
    if (auto primary = shell.primary_monitor())
        return primary;
    auto monitor = shell.current_monitor(label);
    return monitor ? *monitor : std::nullopt;
}

struct Removal {
    bool removed = false;
    std::size_t left = 0;
};

// Removes every entry equal to `label`.
Removal remove_label(std::vector<std::string>& labels, const std::string& label) {
    std::size_t erased = std::erase(labels, label);
    return {erased > 0, labels.size()};
}

// Takes the label out of the unshown ones; false when it was not there (shown
// already, or closed by its limit).
bool take_unshown(ToastContext context, const std::string& label) {
    return context.book.turns->lock()->unshown.erase(label) > 0;
}

// A toast whose page has not reported its size by now will not be shown.
void close_unshown_toast(ToastContext context, const std::string& label) {
    if (!take_unshown(context, label))
        return;
    log::warn(kTarget, "Toast '{}' was not shown within {} s, closing it", label,
              num(std::chrono::duration<double>(context.times.unshown_limit).count()));
    auto_close_toast(context, label);
}

// Builds the window of a toast that holds a place.
Result<void> open_toast(ToastContext context, const std::string& title, const std::string& message,
                        const std::optional<std::string>& image_path) {
    std::uint32_t number = 0;
    {
        auto counter = context.book.toast_counter->lock();
        number = *counter;
        *counter = number + 1;
    }
    std::string label = "toast_" + std::to_string(number);
    context.book.active_toasts->lock()->push_back(label);

    log::info(kTarget, "Creating individual toast window '{}': {} - {} (image: {})", label, title, message,
              record::debug_form(image_path));

    // In the unshown ones before its limit can look.
    context.book.turns->lock()->unshown.insert(label);
    context.runtime.run_after(context.times.unshown_limit, [context, label] { close_unshown_toast(context, label); });

    auto options = toast_window_options(label, toast_page_address(title, message, image_path));
    if (auto built = context.shell.create_window(options); !built) {
        // No window will ever report or close under this label: later toasts
        // must not stack above it.
        take_unshown(context, label);
        remove_label(*context.book.active_toasts->lock(), label);
        return fail(fmt::format("Failed to create toast window: {}", built.error().message()));
    }

    log::info(kTarget, "Toast window '{}' created successfully, waiting for size report", label);
    return {};
}

// Gives back the place of a toast that has gone (when `freed`) and opens the
// waiting toasts that now fit. One thread at a time opens them, so they take
// their numbers in the order they were asked for; another that frees a place
// meanwhile leaves the opening to it.
void open_waiting_toasts(ToastContext context, bool freed) {
    const std::size_t places = toasts_that_fit(context.shell.primary_monitor());
    {
        auto turns = context.book.turns->lock();
        if (freed && turns->open > 0)
            --turns->open;
        if (turns->opening_waiting)
            return;
        turns->opening_waiting = true;
    }
    while (true) {
        ToastRequest next;
        {
            auto turns = context.book.turns->lock();
            if (turns->waiting.empty() || turns->open >= places) {
                turns->opening_waiting = false;
                return;
            }
            next = std::move(turns->waiting.front());
            turns->waiting.pop_front();
            ++turns->open;
        }
        auto opened = open_toast(context, next.title, next.message, next.image_path);
        if (next.when_opened)
            next.when_opened();
        if (!opened) {
            log::warn(kTarget, "Failed to open a waiting toast: {}", opened.error().message());
            auto turns = context.book.turns->lock();
            if (turns->open > 0)
                --turns->open;
        }
    }
}

}  // namespace

Result<void> create_toast_window(ToastContext context, const std::string& title, const std::string& message,
                                 const std::optional<std::string>& image_path, std::function<void()> when_opened) {
    const std::size_t places = toasts_that_fit(context.shell.primary_monitor());
    {
        auto turns = context.book.turns->lock();
        // Behind others that wait or are being opened, or with every place
        // taken: in line.
        if (!turns->waiting.empty() || turns->opening_waiting || turns->open >= places) {
            turns->waiting.push_back({title, message, image_path, std::move(when_opened)});
            log::info(kTarget, "Toast '{} - {}' waits for a free place ({} waiting, {} open)", title, message,
                      turns->waiting.size(), turns->open);
            return {};
        }
        ++turns->open;
    }
    auto opened = open_toast(context, title, message, image_path);
    if (when_opened)
        when_opened();
    if (!opened) {
        open_waiting_toasts(context, true);
        return opened;
    }
    return {};
}

Result<void> report_toast_size(ToastContext context, const std::string& label, double width, double height) {
    auto& shell = context.shell;
    log::info(kTarget, "Toast '{}' reporting desired size: {}x{}", label, num(width), num(height));
    if (!shell.has_window(label))
        return {};

    std::size_t index = 0;
    {
        auto active = context.book.active_toasts->lock();
        auto it = std::find(active->begin(), active->end(), label);
        if (it != active->end())
            index = static_cast<std::size_t>(it - active->begin());
    }

    double window_scale = shell.scale_factor(label).value_or(1.0);
    (void)shell.set_size(label, to_physical(platform::LogicalSize{width, height}, window_scale));

    if (auto monitor = monitor_of(shell, label)) {
        double scale = monitor->scale_factor;
        double taskbar = get_taskbar_height(shell, scale);
        auto position = toast_position({monitor->position, monitor->size}, scale, taskbar, {width, height},
                                       uniform_stack_offset(index, height));
        log::info(kTarget,
                  "Positioning toast '{}' at ({}, {}) on monitor {}x{} (scale: {}, taskbar: {}px, stack index: {})",
                  label, num(position.x), num(position.y), monitor->size.width, monitor->size.height, num(scale),
                  num(taskbar), index);
        (void)shell.set_position(label, to_physical(position, scale));
    }

    if (auto shown = shell.show_window(label); !shown)
        return fail(fmt::format("Failed to show toast: {}", shown.error().message()));
    // Its time on screen starts now; a later report only places it again.
    if (take_unshown(context, label))
        context.runtime.run_after(context.times.lifetime, [context, label] { auto_close_toast(context, label); });
    return {};
}

void auto_close_toast(ToastContext context, const std::string& label) {
    auto& shell = context.shell;
    if (!shell.has_window(label))
        return;  // closed by the user: the close handler has restacked already
    (void)shell.close_window(label);
    log::info(kTarget, "Auto-closed toast window '{}'", label);
    std::vector<std::string> remaining;
    Removal removal;
    {
        auto active = context.book.active_toasts->lock();
        removal = remove_label(*active, label);
        log::info(kTarget, "Removed '{}' from active toasts, {} toasts remaining", label, removal.left);
        remaining = *active;
    }
    reposition_toasts(shell, remaining);
    if (removal.removed)
        open_waiting_toasts(context, true);
}

void handle_toast_closed(ToastContext context, const std::string& label) {
    take_unshown(context, label);  // closed before it was shown
    std::vector<std::string> remaining;
    Removal removal;
    {
        auto active = context.book.active_toasts->lock();
        removal = remove_label(*active, label);
        log::info(kTarget, "Removed manually closed toast '{}', {} toasts remaining", label, removal.left);
        remaining = *active;
    }
    reposition_toasts(context.shell, remaining);
    // After an auto-close the label is gone already, and so is its place.
    if (removal.removed)
        open_waiting_toasts(context, true);
}

void reposition_toasts(platform::Shell& shell, const std::vector<std::string>& labels) {
    log::info(kTarget, "Repositioning {} toast windows", labels.size());

    struct Entry {
        std::optional<platform::Monitor> monitor;
        platform::LogicalSize size;
    };
    std::vector<Entry> entries;
    entries.reserve(labels.size());
    for (const auto& label : labels) {
        Entry entry;
        entry.size = {kFallbackToastWidth, kFallbackToastHeight};
        if (shell.has_window(label)) {
            entry.monitor = monitor_of(shell, label);
            auto outer = shell.outer_size(label);
            entry.size = restack_size(outer ? std::optional(*outer) : std::nullopt,
                                      entry.monitor ? entry.monitor->scale_factor : 1.0);
        }
        entries.push_back(entry);
    }

    double offset = 0;
    for (std::size_t k = 0; k < labels.size(); ++k) {
        const auto& label = labels[k];
        const auto& entry = entries[k];
        if (!entry.monitor || !shell.has_window(label))
            continue;
        double scale = entry.monitor->scale_factor;
        double taskbar = get_taskbar_height(shell, scale);
        auto position =
            toast_position({entry.monitor->position, entry.monitor->size}, scale, taskbar, entry.size, offset);
        log::info(kTarget, "Repositioning toast '{}' to index {} at y={} (height: {}px)", label, k, num(position.y),
                  num(entry.size.height));
        (void)shell.set_position(label, to_physical(position, scale));
        offset += entry.size.height + kToastGap;
    }
}

double get_taskbar_height(platform::Shell& shell, double scale) {
    auto monitor = shell.primary_monitor();
    if (!monitor) {
        log::warn(kTarget, "Failed to detect taskbar height, using fallback of 48px");
        return kFallbackTaskbarHeight;
    }
    platform::PhysicalRect rect{monitor->position, monitor->size};
    const auto& work = monitor->work_area;
    auto right = [](const platform::PhysicalRect& r) { return std::int64_t(r.position.x) + r.size.width; };
    auto bottom = [](const platform::PhysicalRect& r) { return std::int64_t(r.position.y) + r.size.height; };
    log::info(kTarget, "Monitor rect: left={}, top={}, right={}, bottom={}", rect.position.x, rect.position.y,
              right(rect), bottom(rect));
    log::info(kTarget, "Work rect: left={}, top={}, right={}, bottom={}", work.position.x, work.position.y,
              right(work), bottom(work));
    std::int32_t physical = taskbar_physical_height(rect, work);
    double logical = physical / scale;
    log::info(kTarget, "Taskbar height detected: {}px physical, {}px logical (scale: {})", physical, num(logical),
              num(scale));
    return logical;
}

}  // namespace odb::ha
