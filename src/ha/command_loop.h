#pragma once

// The command loop: the one receiver of the HaCommand channel. It carries
// out the rest of the program's MQTT work one message at a time: triggers,
// states, profile buttons, requested notifications and confirmed power
// actions (through LinkActions).

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "ha/link_actions.h"
#include "ha/messages.h"
#include "ha/subscriptions.h"
#include "platform/mqtt_client.h"

namespace odb::ha {

struct CommandLoopContext {
    platform::mqtt::Client client;
    std::string device_id;
    std::shared_ptr<Subscriptions> subscriptions;
    LinkActions actions;
    // Looked up again for each profile button.
    std::function<Result<std::string>()> host_name;
    // How long "offline" may take to leave before the loop ends after a
    // shutdown or restart.
    std::chrono::milliseconds offline_linger{100};
};

// Runs until the channel is closed, a Shutdown or Restart has been carried
// out, or `stop` is requested.
void run_ha_command_loop(Receiver<HaCommand>& commands, const CommandLoopContext& context, std::stop_token stop);

// The trigger document: {"device","timestamp","trigger"}, compact.
std::string trigger_document(const std::string& device_id, const std::string& name,
                             std::chrono::system_clock::time_point time);

// Sleeps for `duration`; false when `stop` cut it short.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace odb::ha
