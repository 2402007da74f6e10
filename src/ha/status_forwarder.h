#pragma once

// Turns each StatusUpdate into a line of the log list, the shared
// ConnectionStatus and the events "log-message" and
// "connection-status-changed".

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/shared.h"
#include "ha/messages.h"

namespace odb::ha {

// Sends one event with a JSON payload to the interface.
using Emitter = std::function<Result<void>(std::string_view event, const std::string& payload_json)>;

// {"connected":...,"message":...}, compact.
std::string connection_status_json(const ConnectionStatus& status);

// Runs until every status sender is gone (after handling what is queued)
// or `stop` is requested.
void connection_status_forwarder(const Emitter& emit, Receiver<StatusUpdate> updates,
                                 SharedHandle<std::vector<std::string>> logs,
                                 SharedHandle<ConnectionStatus> connection_status, std::stop_token stop = {});

}  // namespace odb::ha
