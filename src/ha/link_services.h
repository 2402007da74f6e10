#pragma once

// The Home Assistant link as the program runs it: three services started
// at start-up and stopped by the program's ending.

#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/service.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/shared.h"
#include "ha/messages.h"
#include "ha/session.h"
#include "ha/shared.h"

namespace odb::ha {

inline constexpr char kForwarderService[] = "ha status forwarder";
inline constexpr char kSessionService[] = "ha session";
inline constexpr char kCommandLoopService[] = "ha command loop";

struct LinkChannels {
    Receiver<HaCommand> commands;
    Sender<StatusUpdate> status;
    Receiver<StatusUpdate> updates;
};

// Starts the status forwarder, the MQTT session and the command loop, in
// that order, so the ending stops them the other way round: the loop first,
// then the session, which publishes "offline" (retained) and disconnects
// cleanly, then the forwarder, once it has shown what the session reported.
Result<void> start_link_services(app::ServiceRegistry& services, std::shared_ptr<const LinkContext> context,
                                 const config::Config& config, LinkChannels channels,
                                 SharedHandle<std::vector<std::string>> logs,
                                 SharedHandle<ConnectionStatus> connection_status);

// The program's own link: events to the interface, toast windows through
// the shell, notification sounds and power actions.
LinkContext program_link(app::Application& app, const HaShared& shared);

// start_link_services() with the program's link, the application's
// services and the link's shared state.
Result<void> start_link_services(app::Application& app, const HaShared& shared, const config::Config& config,
                                 LinkChannels channels);

}  // namespace odb::ha
