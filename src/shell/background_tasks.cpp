#include "shell/background_tasks.h"

#include "core/log.h"
#include "ha/link_services.h"
#include "shell/app_state.h"
#include "vcam/scenes/scene_commands.h"

namespace odb::shell {

void start_background_tasks(app::Application& app, const config::Config& config, Receiver<ha::HaCommand> ha_commands,
                            Sender<ha::StatusUpdate> status_sender, Receiver<ha::StatusUpdate> status_receiver) {
    auto state = app.state<AppState>();
    // On a thread of its own: each camera's creation blocks, and setup does
    // not wait for them.
    app.runtime().spawn_blocking([&app, cameras = state->vcam] { vcam::restore_virtual_cameras(app, cameras); });
    auto started = ha::start_link_services(
        app, state->ha, config, {std::move(ha_commands), std::move(status_sender), std::move(status_receiver)});
    if (!started)
        log::error("app_lib", "{}", started.error().message());
}

}  // namespace odb::shell
