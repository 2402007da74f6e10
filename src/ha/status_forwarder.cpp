/*
 * Turns each incoming status update into a log-list line, and either a "log-message" event or a
 * stored ConnectionStatus with a "connection-status-changed" event. Forward is the visitor that
 * std::visit calls on each update taken from the channel. Messages reach the list as their raw
 * text, while the event carries the shown text after mask_url_credentials. Results of emit are
 * ignored, so a failed event never stops the loop.
 */
#include "ha/status_forwarder.h"

#include <fmt/format.h>

#include "core/json.h"
#include "app/log_list.h"

namespace odb::ha {
namespace {

// Holds references to the forwarder's own arguments, so it is only used inside that function's
// receive loop.
struct Forward {
    const Emitter& emit;
    SharedHandle<std::vector<std::string>>& logs;
    SharedHandle<ConnectionStatus>& connection_status;

    void append(const std::string& line) const { app::append_log_line(*logs->lock(), line); }

    // The line is appended before the event is sent, so the list keeps it even when emit fails.
    void log_message(const std::string& line, const std::string& shown) const {
        append(line);
        (void)emit("log-message", to_compact_json(OrderedJson(mask_url_credentials(shown))));
    }

    // The shared status is stored before the event goes out, so a reader of the handle after the
    // event sees the new value.
    void set_status(const std::string& line, ConnectionStatus status) const {
        append(line);
        *connection_status->lock() = status;
        (void)emit("connection-status-changed", connection_status_json(status));
    }

    void operator()(const status::Info& info) const { log_message(info.text, info.text); }
    void operator()(const status::Success& success) const {
        // The log list keeps the plain text; only the event gets the ✓ or ❌ prefix.
        log_message(success.text, fmt::format("✓ {}", success.text));
    }
    void operator()(const status::Error& error) const { log_message(error.text, fmt::format("❌ {}", error.text)); }
    void operator()(const status::Connected&) const {
        set_status("Connected to Home Assistant!", {true, "Connected to Home Assistant", true});
    }
    void operator()(const status::Disconnected&) const {
        set_status("Disconnected from Home Assistant", {false, "Disconnected from Home Assistant", false});
    }
    void operator()(const status::NotConnected& not_connected) const {
        set_status(not_connected.message, {false, not_connected.message, false});
    }
    void operator()(const status::LinkedOffline& offline) const {
        set_status(offline.message, {false, offline.message, true});
    }
};

}  // namespace

// Only connected and message are written, in that order. For example, Disconnected gives
// {"connected":false,"message":"Disconnected from Home Assistant"}.
std::string connection_status_json(const ConnectionStatus& status) {
    OrderedJson json;
    json["connected"] = status.connected;
    json["message"] = status.message;
    return to_compact_json(json);
}

void connection_status_forwarder(const Emitter& emit, Receiver<StatusUpdate> updates,
                                 SharedHandle<std::vector<std::string>> logs,
                                 SharedHandle<ConnectionStatus> connection_status, std::stop_token stop) {
    Forward forward{emit, logs, connection_status};
    // The loop ends once receive yields nothing. Each update goes to the Forward overload that
    // matches its alternative.
    while (auto update = updates.receive(stop))
        std::visit(forward, *update);
}

}  // namespace odb::ha
