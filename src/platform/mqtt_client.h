#pragma once

// An MQTT 3.1.1 client with a pollable event loop.
//
// The event loop has one owner, who polls it; connecting, keep-alive pings
// and acknowledgements happen inside the polls, and a poll after an error
// opens a new connection. Any thread may queue requests through a client
// handle: a request waits only for room in the request queue, never for
// the broker, and travels while the owner polls and the link is up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"

namespace odb::platform::mqtt {

inline constexpr std::size_t kDefaultPacketLimit = 10240;

struct Credentials {
    std::string username;
    std::string password;
};

struct LastWill {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

struct Options {
    std::string client_id;
    std::string host;
    std::uint16_t port = 1883;
    std::chrono::seconds keep_alive{30};
    bool clean_session = true;
    std::optional<Credentials> credentials;
    std::optional<LastWill> last_will;
    std::size_t max_incoming_packet = kDefaultPacketLimit;
    std::size_t max_outgoing_packet = kDefaultPacketLimit;
    unsigned max_inflight = 100;
    std::size_t request_capacity = 10;
    // From the start of an attempt until the broker's acknowledgement.
    std::chrono::milliseconds connect_timeout{5000};
};

// The broker accepted the connection.
struct ConnAck {
    bool session_present = false;
    int code = 0;
};
// A message from the broker.
struct Publish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};
// The broker acknowledged one of our QoS 1 messages.
struct PubAck {
    int message_id = 0;
};
// One of our QoS 0 messages left.
struct Sent {
    int message_id = 0;
};
struct SubAck {
    int message_id = 0;
};
struct UnsubAck {
    int message_id = 0;
};
// An incoming message over the packet limit, read and thrown away; the
// connection stays.
struct Dropped {
    std::string topic;
    std::size_t packet_size = 0;
};

using Event = std::variant<ConnAck, Publish, PubAck, Sent, SubAck, UnsubAck, Dropped>;

// The text of a connection acknowledgement for logs:
// "ConnAck { session_present: false, code: Success }".
std::string debug_text(const ConnAck& ack);

// Checks that a topic may be published to (no wildcards, no NUL, valid
// UTF-8, not empty, not too long); the error says why not.
Result<void> check_publish_topic(const std::string& topic);
// The same for a subscription filter ("+" and "#" only as whole levels).
Result<void> check_filter(const std::string& filter);

namespace detail {
struct Core;
struct Engine;
}  // namespace detail

// A handle for queueing requests; copies share one queue. Safe to use from
// any thread. Fails once the event loop is gone.
class Client {
public:
    // Each waits for room in the request queue; `stop` gives up waiting.
    Result<void> publish(std::string topic, int qos, bool retain, std::string payload,
                         std::stop_token stop = {}) const;
    Result<void> subscribe(std::string filter, int qos, std::stop_token stop = {}) const;
    Result<void> unsubscribe(std::string filter, std::stop_token stop = {}) const;

private:
    friend class EventLoop;
    explicit Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

class EventLoop {
public:
    // Creates the client and its loop; nothing connects before the first poll.
    static Result<std::pair<Client, EventLoop>> create(const Options& options);

    EventLoop(EventLoop&&) noexcept;
    EventLoop& operator=(EventLoop&&) noexcept;
    ~EventLoop();  // closes the queue: waiting and later requests fail

    // A further handle on this loop's queue.
    Client client() const;

    // The next event, or the connection's error; waits as long as it takes.
    Result<Event> poll();
    // As poll(), but empty once `timeout` has passed without an event.
    std::optional<Result<Event>> poll_for(std::chrono::milliseconds timeout);
    // As poll(), but empty once `stop` is requested.
    std::optional<Result<Event>> poll_until(std::stop_token stop);

    // The owner's own requests: queued in order with the handles' requests
    // but never waiting for room, since only the owner's polls make room.
    Result<void> publish(std::string topic, int qos, bool retain, std::string payload);
    Result<void> subscribe(std::string filter, int qos);
    Result<void> unsubscribe(std::string filter);

    bool connected() const;

    // Sends what is queued (within `timeout`), then a clean DISCONNECT, so
    // the broker does not publish the last will. Closes the queue.
    void disconnect(std::chrono::milliseconds timeout);

private:
    explicit EventLoop(std::unique_ptr<detail::Engine> engine);
    std::unique_ptr<detail::Engine> engine_;
};

}  // namespace odb::platform::mqtt
