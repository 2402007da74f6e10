/*
 * Wires the Home Assistant link into the program. program_link builds a LinkContext whose
 * callbacks reach the shell, toast windows, the sound player and power actions.
 * start_link_services starts the forwarder, session and command loop services, handing each its
 * channel end. The application overload joins the two.
 */
#include "ha/link_services.h"

#include "ha/command_loop.h"
#include "ha/notification_sound.h"
#include "ha/power_actions.h"
#include "ha/status_forwarder.h"
#include "ha/toasts.h"

namespace odb::ha {

Result<void> start_link_services(app::ServiceRegistry& services, std::shared_ptr<const LinkContext> context,
                                 const config::Config& config, LinkChannels channels,
                                 SharedHandle<std::vector<std::string>> logs,
                                 SharedHandle<ConnectionStatus> connection_status) {
    // A service body is copied into its thread: the move-only channel ends
    // travel in shared records.
    auto updates = std::make_shared<Receiver<StatusUpdate>>(std::move(channels.updates));
    auto status = std::make_shared<Sender<StatusUpdate>>(std::move(channels.status));
    auto commands = std::make_shared<Receiver<HaCommand>>(std::move(channels.commands));
    // One shared start record is handed to both the session and the command loop, which is the
    // only thing passed between them here.
    auto start = std::make_shared<CommandLoopStart>();

    // TRY returns the first failure, so a refused start leaves the later services unstarted.
    TRY(services.start(kForwarderService, [context, updates, logs, connection_status](std::stop_token stop) {
        connection_status_forwarder(context->emit, std::move(*updates), logs, connection_status, stop);
    }));
    // `config` is captured by value, so the session works on its own copy.
    TRY(services.start(kSessionService, [context, config, start, status](std::stop_token stop) {
        mqtt_task(*context, config, *start, std::move(*status), stop);
    }));
    TRY(services.start(kCommandLoopService, [start, commands](std::stop_token stop) {
        command_loop_service(*start, std::move(*commands), stop);
    }));
    return {};
}

LinkContext program_link(app::Application& app, const HaShared& shared) {
    LinkContext link;
    // Captures the application by reference, so it must outlive every use of the link's callbacks.
    link.emit = [&app](std::string_view event, const std::string& payload) {
        return app.shell().emit(std::string(event), payload);
    };
    link.actions.show_toast = [&app, book = shared.toast_book()](const Notification& notification,
                                                                 std::function<void()> when_opened) -> Result<void> {
        // A toast waits for the main thread, which the ending holds.
        if (app.ending()) {
            // when_opened still runs here, so the notification's sound plays even though no toast
            // opens.
            if (when_opened)
                when_opened();
            return fail("the program is ending");
        }
        return create_toast_window(ToastContext{app.shell(), app.runtime(), book}, notification.title,
                                   notification.message, notification.image_path, std::move(when_opened));
    };
    link.actions.play_sound = [](const Notification& notification) {
        play_notification_sound(notification.title, notification.message, notification.sound_path,
                                notification.volume, notification.muted);
    };
    // Inside the lambda, the name resolves to the namespace's execute_action from power_actions.h.
    link.actions.execute_action = [](std::string_view action) { return execute_action(action); };
    link.now_playing_at_link = shared.now_playing_at_link;
    // The ending holds the main thread the question would wait for; what
    // is emitted then is dropped anyway.
    link.main_page_open = [&app] { return app.ending() || app.shell().page_open("main"); };
    return link;
}

Result<void> start_link_services(app::Application& app, const HaShared& shared, const config::Config& config,
                                 LinkChannels channels) {
    return start_link_services(app.services(), std::make_shared<const LinkContext>(program_link(app, shared)),
                               config, std::move(channels), shared.logs, shared.connection_status);
}

}  // namespace odb::ha
