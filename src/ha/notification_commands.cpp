/*
 * Registers the toast and notification commands in the app's command registry, and watches toast
 * windows. show_toast and report_toast_size read their arguments and pass them to the toast code,
 * with a ToastContext built from the app and the shared state. show_notification builds a
 * Notification and sends it to the Home Assistant command loop. When a window whose label starts
 * with "toast_" is destroyed, handle_toast_closed runs on the runtime.
 */
#include <fmt/format.h>

#include "core/debug_format.h"
#include "core/log.h"
#include "core/record.h"
#include "ha/feature_commands.h"
#include "ha/notification_sound.h"

namespace odb::ha {
namespace {

constexpr char kTarget[] = "app_lib";

Result<std::string> show_toast(app::Application& app, HaShared& shared, const app::Arguments& arguments) {
    // A missing or ill-typed argument returns its error at once through TRY, and no toast is made.
    auto title = TRY(arguments.get<std::string>("title"));
    auto message = TRY(arguments.get<std::string>("message"));
    auto image_path = TRY(arguments.get<std::optional<std::string>>("imagePath"));
    TRY(create_toast_window(toast_context(app, shared), title, message, image_path));
    return app::kJsonNull;
}

Result<std::string> report_toast_size_command(app::Application& app, HaShared& shared,
                                              const app::Arguments& arguments) {
    auto label = TRY(arguments.get<std::string>("windowLabel"));
    auto width = TRY(arguments.get<double>("width"));
    auto height = TRY(arguments.get<double>("height"));
    TRY(report_toast_size(toast_context(app, shared), label, width, height));
    return app::kJsonNull;
}

Result<std::string> show_notification(HaShared& shared, const app::Arguments& arguments) {
    // Every field is read before anything is sent, so the first argument that fails ends the call
    // with nothing queued.
    Notification request{
        .title = TRY(arguments.get<std::string>("title")),
        .message = TRY(arguments.get<std::string>("message")),
        .sound_path = TRY(arguments.get<std::optional<std::string>>("soundPath")),
        .image_path = TRY(arguments.get<std::optional<std::string>>("imagePath")),
        .volume = TRY(arguments.get<float>("volume")),
        .muted = TRY(arguments.get<bool>("muted")),
    };
    log::info(kTarget, "Showing notification: {} - {} (image: {}, volume: {}, muted: {})", request.title,
              request.message, record::debug_form(request.image_path), shortest_number(request.volume, false),
              request.muted);
    // The channel's lock is held only for this send; a failed send becomes the command's error,
    // carrying the channel's reason.
    if (auto sent = shared.ha_commands->lock()->send(command::ShowNotification{std::move(request)}); !sent)
        return fail(fmt::format("Failed to send notification command: {}", sent.error().message()));
    return app::kJsonNull;
}

}  // namespace

ToastContext toast_context(app::Application& app, HaShared& shared) {
    return {app.shell(), app.runtime(), shared.toast_book()};
}

void watch_toast_windows(app::Application& app, HaShared& shared) {
    // The handler captures app and shared by reference, so both must outlive the watch.
    app.shell().on_window_events_with_prefix("toast_", [&app, &shared](const std::string& label,
                                                                       platform::WindowEvent& event) {
        // Only a destroyed window matters; every other event of a toast window is ignored.
        if (event.kind != platform::WindowEventKind::destroyed)
            return;
        // The restack reads window sizes: never on the main thread itself.
        app.runtime().spawn([&app, &shared, label] {
            handle_toast_closed(toast_context(app, shared), label);
        });
    });
}

void register_notification_commands(app::CommandRegistry& registry, HaShared& shared) {
    using app::Dispatch;
    registry.add("show_toast", Dispatch::task, [&shared](app::Application& app, const app::Arguments& a) {
        return show_toast(app, shared, a);
    });
    registry.add("report_toast_size", Dispatch::task, [&shared](app::Application& app, const app::Arguments& a) {
        return report_toast_size_command(app, shared, a);
    });
    // A send may wait for room in a full channel: not on a pool worker.
    registry.add("show_notification", Dispatch::blocking,
                 [&shared](app::Application&, const app::Arguments& a) { return show_notification(shared, a); });
}

}  // namespace odb::ha
