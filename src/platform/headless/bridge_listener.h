#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "core/error.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GSocket GSocket;
typedef struct _GSource GSource;
typedef struct _GIOStream GIOStream;

namespace odb::platform::headless {

struct ListenerLimits {
    // Connections served at once; more wait in the listen backlog.
    std::size_t max_connections = 256;
    // A client must have sent its whole request head within this time.
    std::chrono::milliseconds head_deadline{5000};
    // After an early answer, what is still read and dropped before closing.
    std::chrono::milliseconds linger_time{2000};
    std::size_t linger_bytes = 4 * 1024 * 1024;
};

// The bridge's listening socket on 127.0.0.1 and the connections it hands
// to libsoup (soup_server_accept_iostream). libsoup's own listener has a
// backlog of 10, stops accepting for good after one failed accept (no free
// descriptor), and keeps a client that never ends its request head forever;
// this one keeps the system's backlog, bounds and times connections, and
// accepts again once descriptors are free. Main thread only.
class BridgeListener {
public:
    // `port` 0: any free port.
    static Result<std::unique_ptr<BridgeListener>> start(SoupServer* server, std::uint16_t port,
                                                         ListenerLimits limits = {});
    ~BridgeListener();
    BridgeListener(const BridgeListener&) = delete;
    BridgeListener& operator=(const BridgeListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return connections_.size(); }

    // The socket a request came on (libsoup gives none for a connection
    // handed to it as a stream); null once the connection is gone.
    GSocket* socket_of(SoupServerMessage* message) const;
    // The request's head is whole: its connection is no longer timed.
    void head_received(SoupServerMessage* message);
    // Takes the connection from libsoup, writes `answer`, shuts the writing
    // side and drops what the client still sends for a bounded time and
    // amount before closing: closing with unread bytes makes the kernel reset
    // the connection, which throws the answer away unread.
    void close_after_answer(SoupServerMessage* message, std::string_view answer);

private:
    struct Connection;
    BridgeListener(SoupServer* server, ListenerLimits limits);

    void watch_listener();
    bool accept_waiting();
    void adopt(GSocket* client);
    void forget(std::uint64_t id);
    Connection* find(SoupServerMessage* message) const;

    SoupServer* server_;
    ListenerLimits limits_;
    GSocket* listener_ = nullptr;
    std::uint16_t port_ = 0;
    GSource* accept_watch_ = nullptr;
    GSource* accept_retry_ = nullptr;
    // One line per shortage of descriptors, not one per failed accept.
    bool shortage_logged_ = false;
    unsigned long request_started_handler_ = 0;
    // The connection being handed to libsoup, which starts its first
    // request at once; each request is marked with its connection's id.
    std::uint64_t adopting_ = 0;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
};

}  // namespace odb::platform::headless
