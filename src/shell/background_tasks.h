#pragma once

#include "config/config.h"
#include "core/channel.h"
#include "ha/messages.h"
#include "app/application.h"

namespace odb::shell {

// Starts the long-lived tasks in their order: the restore of the saved
// virtual cameras, the Home Assistant connection (which owns the command
// receiver and the status sender) and the connection-status forwarder.
// Setup does not wait for them.
void start_background_tasks(app::Application& app, const config::Config& config, Receiver<ha::HaCommand> ha_commands,
                            Sender<ha::StatusUpdate> status_sender, Receiver<ha::StatusUpdate> status_receiver);

}  // namespace odb::shell
