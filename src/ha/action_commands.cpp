#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "ha/feature_commands.h"
#include "app/log_list.h"
#include "ha/power_actions.h"
#include "ha/toast_layout.h"

namespace odb::ha {
namespace {

constexpr char kTarget[] = "app_lib";

Result<std::string> show_countdown_window(app::Application& app, HaShared& shared, const app::Arguments& arguments) {
    auto action = TRY(arguments.get<std::string>("action"));
    auto duration = TRY(arguments.get<std::uint32_t>("duration"));
    log::info(kTarget, "Opening countdown window for action: {} ({}s)", action, duration);
    auto options = countdown_window_options(action, duration);
    auto& shell = app.shell();
    if (auto created = shell.create_window(options); !created) {
        // One countdown at a time: the one on the screen is kept, and the
        // user learns that this request never showed.
        if (shell.has_window("countdown")) {
            auto text = fmt::format("Countdown for {} not shown: the countdown of an earlier request is still open",
                                    action);
            log::warn(kTarget, "{}", text);
            app::append_log_line(*shared.logs->lock(), text);
        }
        return fail(fmt::format("Failed to create countdown window: {}", created.error().message()));
    }
    *shared.countdown_action->lock() = action;
    // Not given the keyboard: keys typed elsewhere (an Enter) must never run
    // the action. It takes the keyboard once the user clicks it.
    return app::kJsonNull;
}

Result<std::string> confirm_action(HaShared& shared, const app::Arguments& arguments) {
    auto action = TRY(arguments.get<std::string>("action"));
    log::info(kTarget, "Confirming action: {}", action);
    auto message = power_message(action);
    if (!message)
        return fail(fmt::format("Unknown action: {}", action));
    if (auto sent = shared.ha_commands->lock()->send(std::move(*message)); !sent)
        return fail(fmt::format("Failed to send command: {}", sent.error().message()));
    shared.countdown_action->lock()->reset();
    return app::kJsonNull;
}

Result<std::string> cancel_action(HaShared& shared, const app::Arguments& arguments) {
    auto action = TRY(arguments.get<std::string>("action"));
    log::info(kTarget, "Cancelling action: {}", action);
    shared.countdown_action->lock()->reset();
    app::append_log_line(*shared.logs->lock(), fmt::format("Action cancelled: {}", action));
    return app::kJsonNull;
}

Result<std::string> send_trigger(HaShared& shared, const app::Arguments& arguments) {
    auto trigger = TRY(arguments.get<std::string>("trigger"));
    log::info(kTarget, "Sending trigger: {}", trigger);
    // Unlinked, a trigger would wait in the channel and be lost with the
    // program: the user is told it never went out. Linked while Home
    // Assistant reads the PC offline (a shutdown held), it goes out.
    if (!shared.connection_status->lock()->linked) {
        log::warn(kTarget, "Trigger not sent: {} (Home Assistant is not linked)", trigger);
        app::append_log_line(*shared.logs->lock(),
                             fmt::format("Trigger not sent: {} (Home Assistant is not linked)", trigger));
        return fail("Trigger not sent: Home Assistant is not linked");
    }
    // The sender stays locked while the log line is added: the order of the
    // lines is the order of the sends.
    auto sender = shared.ha_commands->lock();
    if (auto sent = sender->send(command::Trigger{trigger}); !sent)
        return fail(fmt::format("Failed to send trigger: {}", sent.error().message()));
    app::append_log_line(*shared.logs->lock(), fmt::format("Trigger sent: {}", trigger));
    return OrderedJson(fmt::format("Sent trigger: {}", trigger)).dump();
}

}  // namespace

void watch_countdown_window(app::Application& app, HaShared& shared) {
    app.shell().on_window_event("countdown", [&app, &shared](const std::string&, platform::WindowEvent& event) {
        if (event.kind != platform::WindowEventKind::destroyed)
            return;
        // Taken here, on the main thread, so a countdown opened after this
        // one is never taken for it; the lock is only ever held for a moment.
        auto action = std::exchange(*shared.countdown_action->lock(), std::nullopt);
        if (!action)
            return;
        log::info(kTarget, "Cancelling action: {} (its countdown window was closed)", *action);
        app.runtime().spawn([&shared, action = std::move(*action)] {
            app::append_log_line(*shared.logs->lock(), fmt::format("Action cancelled: {}", action));
        });
    });
}

void register_action_commands(app::CommandRegistry& registry, HaShared& shared) {
    using app::Dispatch;
    registry.add("show_countdown_window", Dispatch::task, [&shared](app::Application& app, const app::Arguments& a) {
        return show_countdown_window(app, shared, a);
    });
    // A send may wait for room in a full channel: not on a pool worker.
    registry.add("confirm_action", Dispatch::blocking,
                 [&shared](app::Application&, const app::Arguments& a) { return confirm_action(shared, a); });
    registry.add("cancel_action", Dispatch::task,
                 [&shared](app::Application&, const app::Arguments& a) { return cancel_action(shared, a); });
    registry.add("send_trigger", Dispatch::blocking,
                 [&shared](app::Application&, const app::Arguments& a) { return send_trigger(shared, a); });
}

}  // namespace odb::ha
