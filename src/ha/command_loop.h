#pragma once

// The command loop: the one receiver of the HaCommand channel. It carries
// out the rest of the program's MQTT work one message at a time: triggers,
// states, profile buttons, requested notifications and confirmed power
// actions (through LinkActions). Power actions run one after another on a
// thread of the loop's own, so a held one keeps only the next one waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "ha/link_actions.h"
#include "ha/link_state.h"
#include "ha/messages.h"
#include "ha/subscriptions.h"
#include "platform/mqtt_client.h"

namespace odb::ha {

struct CommandLoopContext {
    platform::mqtt::Client client;
    std::string device_id;
    std::shared_ptr<Subscriptions> subscriptions;
    // What the state topic says, shared with the session's reconnections.
    std::shared_ptr<LinkState> link_state;
    LinkActions actions;
    // Looked up again for each profile button.
    std::function<Result<std::string>()> host_name;
    // How long "offline" may take to leave before the loop ends after a
    // shutdown or restart.
    std::chrono::milliseconds offline_linger{100};
    // Where what the user must see goes (the status and the log list); empty: nowhere.
    std::function<void(StatusUpdate)> report_status{};
};

// Where the session and the command loop, two services, meet: the session
// hands over the loop's context once the device is announced (or gives up
// first), and each learns of the other's end.
class CommandLoopStart {
public:
    // The session: the device is announced, the loop may run.
    void ready(CommandLoopContext context);
    // The session has ended: before ready() the loop never runs; after it,
    // the loop ends too, since nothing carries its requests any more.
    void session_ended();
    // The loop: its context, or none when the session ended first or
    // `stop` was requested.
    std::optional<CommandLoopContext> wait(std::stop_token stop);
    std::stop_token session_end() const { return session_ended_.get_token(); }

    // The loop has ended; `said_offline` when it published "offline" itself.
    void loop_ended(bool said_offline);
    std::stop_token loop_end() const { return loop_ended_.get_token(); }
    bool loop_said_offline() const { return said_offline_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<CommandLoopContext> context_;
    std::stop_source session_ended_;
    std::stop_source loop_ended_;
    std::atomic<bool> said_offline_ = false;
};

enum class LoopEnd {
    channel_closed,  // every sender is gone
    stopped,         // asked to stop
    went_offline,    // after a shutdown or restart, "offline" published
};

// Runs until the channel is closed, a Shutdown or Restart has been carried
// out, or `stop` is requested.
LoopEnd run_ha_command_loop(Receiver<HaCommand>& commands, const CommandLoopContext& context, std::stop_token stop);

// The command loop service's body: waits for the session's start, runs the
// loop until its end or the session's, and drops the receiver with it, so
// later sends fail.
void command_loop_service(CommandLoopStart& start, Receiver<HaCommand> commands, std::stop_token stop);

// The trigger document: {"device","timestamp","trigger"}, compact.
std::string trigger_document(const std::string& device_id, const std::string& name,
                             std::chrono::system_clock::time_point time);

// Sleeps for `duration`; false when `stop` cut it short.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace odb::ha
