#pragma once

#include "config/config.h"
#include "core/channel.h"
#include "ha/messages.h"
#include "app/application.h"

namespace odb::shell {

// Starts the long-lived work in its order: the restore of the saved
// virtual cameras, then the Home Assistant link's services (the status
// forwarder, the MQTT session with the status sender, the command loop
// with the command receiver). Setup does not wait for them.
void start_background_tasks(app::Application& app, const config::Config& config, Receiver<ha::HaCommand> ha_commands,
                            Sender<ha::StatusUpdate> status_sender, Receiver<ha::StatusUpdate> status_receiver);

}  // namespace odb::shell
