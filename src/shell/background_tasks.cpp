#include "shell/background_tasks.h"

#include <memory>

#include "ha/session.h"
#include "ha/status_forwarder.h"
#include "shell/app_state.h"

namespace odb::shell {

void start_background_tasks(app::Application& app, const config::Config& config, Receiver<ha::HaCommand> ha_commands,
                            Sender<ha::StatusUpdate> status_sender, Receiver<ha::StatusUpdate> status_receiver) {
    // No camera restore is built into this program yet.
    auto& shell = app.shell();
    ha::Emitter emit = [&shell](std::string_view event, const std::string& payload) {
        return shell.emit(std::string(event), payload);
    };

    ha::LinkContext link;
    link.emit = emit;
    // Toasts, sounds and power actions are not built yet: the link reports them as missing.
    auto link_context = std::make_shared<ha::LinkContext>(std::move(link));
    auto commands = std::make_shared<Receiver<ha::HaCommand>>(std::move(ha_commands));
    auto status = std::make_shared<Sender<ha::StatusUpdate>>(std::move(status_sender));
    app.runtime().spawn_blocking([link_context, config, commands, status] {
        ha::mqtt_task(*link_context, config, std::move(*commands), std::move(*status));
    });

    auto state = app.state<AppState>();
    auto updates = std::make_shared<Receiver<ha::StatusUpdate>>(std::move(status_receiver));
    app.runtime().spawn_blocking([emit, updates, logs = state->ha.logs, connection = state->ha.connection_status] {
        ha::connection_status_forwarder(emit, std::move(*updates), logs, connection);
    });
}

}  // namespace odb::shell
