#pragma once

// The program's one connection to the MQTT broker that Home Assistant uses:
// device identity, the connect phase, subscriptions, discovery, the command
// loop and the dispatch of incoming commands.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "core/channel.h"
#include "core/error.h"
#include "ha/command_loop.h"
#include "ha/link_actions.h"
#include "ha/messages.h"
#include "ha/status_forwarder.h"

namespace odb::ha {

struct SessionTimings {
    std::chrono::milliseconds retry_pause{2000};     // between failed connection attempts
    // After the first attempts have failed: the first pause, doubled after
    // each further failure up to the longest.
    std::chrono::milliseconds backoff_first{10'000};
    std::chrono::milliseconds backoff_longest{300'000};
    std::chrono::milliseconds error_pause{5000};     // after an error once running
    std::chrono::milliseconds connect_timeout{5000};  // per attempt
    std::chrono::milliseconds offline_linger{100};   // for "offline" to leave after a shutdown
    std::chrono::milliseconds disconnect_timeout{1000};
};

struct LinkContext {
    Emitter emit;
    LinkActions actions;
    std::function<Result<std::string>()> host_name;  // empty: the machine's
    SessionTimings timings;
    // The now_playing payload to publish at each link-up, so a "playing"
    // that an earlier run left retained does not stand; none (or empty):
    // leave what is retained.
    std::function<std::optional<std::string>()> now_playing_at_link{};
    // Whether a main page is open to show a power request's countdown;
    // empty: always.
    std::function<bool()> main_page_open{};
};

inline constexpr int kConnectAttempts = 5;

// Runs the session until the command loop has ended or `stop` is requested
// (success, after "offline" and a clean disconnect), or until it fails:
// "Failed to get hostname" or a discovery error. A broker that cannot be
// reached (down, silent, refusing the credentials) is tried kConnectAttempts
// times, reported once as "Failed to connect to MQTT broker: {}" (log record
// and "mqtt-error"), then tried again after growing pauses until it answers.
// The command loop gets its start through `start` once the device is
// announced. Only the `mqtt` section of `config` is read.
Result<void> run_mqtt_session(const LinkContext& context, const config::Config& config, CommandLoopStart& start,
                              Sender<StatusUpdate> status, std::stop_token stop);

// The session service's body: the session, and on its error the log record
// "MQTT client error: {}" and the event "mqtt-error". Nothing restarts it.
void mqtt_task(const LinkContext& context, const config::Config& config, CommandLoopStart& start,
               Sender<StatusUpdate> status, std::stop_token stop = {});

}  // namespace odb::ha
