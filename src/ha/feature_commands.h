#pragma once

#include "app/application.h"
#include "app/command_registry.h"
#include "ha/shared.h"
#include "ha/toasts.h"

namespace odb::ha {

// show_countdown_window, confirm_action, cancel_action, send_trigger.
void register_action_commands(app::CommandRegistry& registry, HaShared& shared);
// show_toast, report_toast_size, show_notification.
void register_notification_commands(app::CommandRegistry& registry, HaShared& shared);
// get_, create_, update_ and delete_notification_profile(s).
void register_profile_commands(app::CommandRegistry& registry, HaShared& shared);

// What the toast code works with, from the application and the link's state.
ToastContext toast_context(app::Application& app, HaShared& shared);

// Restacks the remaining toasts whenever a "toast_" window is destroyed
// (by the auto-close, the page or the user).
void watch_toast_windows(app::Application& app, HaShared& shared);

// A countdown window closed before its page confirmed or cancelled (Alt+F4,
// the window manager's close button) is a cancel, and the log list says so.
void watch_countdown_window(app::Application& app, HaShared& shared);

}  // namespace odb::ha
