/*
 * Accepts TCP connections on loopback through a non-blocking socket watched on the main loop,
 * wraps each in a socket connection and hands it to libsoup, keeping a record per connection in
 * connections_ under a rising id. A request-started handler tags messages started while adopting_
 * is set with that id, which is how find() maps a message back to its connection. A weak reference
 * on each stream reports when it is dropped, and forget() then frees the record and re-arms
 * accepting if a slot opened. Timers cut off slow request heads, and close_after_answer steals a
 * stream and drains input within bounds before closing.
 */
#include "platform/headless/bridge_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

#include "core/guarded.h"
#include "core/log.h"

namespace odb::platform::headless {
namespace {

constexpr std::string_view kLogTarget = "headless_shell";
// While no descriptor is free, how often accepting is tried again.
constexpr guint kAcceptRetryMs = 200;
// Accepted in one turn of the loop, so a flood of connections does not hold
// the loop from the requests already open.
constexpr int kAcceptsPerTurn = 64;
// A message's connection id is stored under this key as a pointer-sized integer; ids start at 1,
// so an untagged message reads 0 and matches no record.
constexpr const char* kConnectionKey = "odb-connection-id";

// Destroys the source, drops the reference the caller held and nulls the field; a null field is a
// no-op, so every teardown path may call it on any source field, in any order.
void destroy_source(GSource*& source) {
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

// The returned source carries the caller's reference beside the one attaching gives the main
// context, so the caller must release it; no destroy notify is set, so `data` must outlive the
// source.
template <class Callback>
GSource* add_timeout(std::chrono::milliseconds after, Callback* callback, void* data) {
    GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
    g_source_attach(source, nullptr);
    return source;
}

}  // namespace

struct BridgeListener::Connection {
    BridgeListener* owner = nullptr;
    std::uint64_t id = 0;
    GSocket* socket = nullptr;  // held
    GObject* stream = nullptr;         // weakly: libsoup (or a linger) owns it
    // Runs from adopt until head_received, close_after_answer or forget clears it.
    GSource* head_deadline = nullptr;
    // After an early answer: the stream taken from libsoup, and what drains it.
    GIOStream* stolen = nullptr;
    GSource* drain = nullptr;
    GSource* drain_deadline = nullptr;
    // Bytes read and dropped while lingering, checked against linger_bytes.
    std::size_t drained = 0;

    // libsoup (and a linger, if any) let go of the stream: the connection is over.
    static void stream_gone(gpointer data, GObject*) {
        auto* entry = static_cast<Connection*>(data);
        guarded("bridge connection end", [&] {
            // The stream is being finalised, so the pointer is cleared and never passed to
            // g_object_weak_unref afterwards.
            entry->stream = nullptr;
            entry->owner->forget(entry->id);
        });
    }

    // Reads and drops what the client still sends after its answer.
    static gboolean drain_some(GSocket* socket, GIOCondition, gpointer data) {
        auto* entry = static_cast<Connection*>(data);
        std::array<char, 65536> sink;
        while (true) {
            g_autoptr(GError) error = nullptr;
            // Non-blocking reads of up to 64 KiB each, repeated until the socket would block.
            gssize count = g_socket_receive_with_blocking(socket, sink.data(), sink.size(), FALSE, nullptr, &error);
            if (count < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
                return G_SOURCE_CONTINUE;
            entry->drained += count > 0 ? static_cast<std::size_t>(count) : 0;
            // A count of 0 means the client closed its side, a negative count any other error.
            // With the default 4 MiB bound, 64 full chunks reach exactly 4,194,304 bytes and go
            // on; the 65th makes 4,259,840 and ends the linger.
            if (count <= 0 || entry->drained > entry->owner->limits_.linger_bytes) {
                entry->end_linger();  // may free `entry`
                return G_SOURCE_REMOVE;
            }
        }
    }

    // Every step nulls what it releases, so calls from the drain, its deadline and forget, in any
    // order, close and release the stolen stream only once.
    void end_linger() {
        destroy_source(drain);
        destroy_source(drain_deadline);
        if (GIOStream* stream_taken = std::exchange(stolen, nullptr)) {
            (void)g_io_stream_close(stream_taken, nullptr, nullptr);
            g_object_unref(stream_taken);  // may end this connection
        }
    }
};

BridgeListener::BridgeListener(SoupServer* server, ListenerLimits limits) : server_(server), limits_(limits) {}

Result<std::unique_ptr<BridgeListener>> BridgeListener::start(SoupServer* server, std::uint16_t port,
                                                             ListenerLimits limits) {
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<BridgeListener> self(new BridgeListener(server, limits));
    g_autoptr(GError) error = nullptr;
    // Reads error->message, so it is only called right after a call that failed and filled
    // `error`.
    auto failed = [&] {
        return fail(fmt::format("Could not listen on 127.0.0.1:{}", port), Error(error->message));
    };
    self->listener_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (!self->listener_)
        return failed();
    // Non-blocking so that accepting with nobody waiting returns WOULD_BLOCK instead of stalling
    // the main loop.
    g_socket_set_blocking(self->listener_, FALSE);
    g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, port);
    if (!g_socket_bind(self->listener_, address, TRUE, &error))
        return failed();
    // The kernel caps it at net.core.somaxconn.
    g_socket_set_listen_backlog(self->listener_, SOMAXCONN);
    if (!g_socket_listen(self->listener_, &error))
        return failed();
    // With port 0 the kernel picks the port, so the bound address is read back for port().
    g_autoptr(GSocketAddress) bound = g_socket_get_local_address(self->listener_, &error);
    if (!bound)
        return failed();
    self->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    // The handler's data is a raw pointer; the destructor disconnects the handler before the
    // listener is freed.
    BridgeListener* listener = self.get();
    self->request_started_handler_ = g_signal_connect(
        server, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
            auto* owner = static_cast<BridgeListener*>(data);
            // adopting_ is nonzero only during adopt's call to soup_server_accept_iostream.
            if (owner->adopting_)
                g_object_set_data(G_OBJECT(message), kConnectionKey, GSIZE_TO_POINTER(owner->adopting_));
        }),
        listener);
    self->watch_listener();
    return self;
}

// The handler goes first so no message is tagged mid-teardown; sources are destroyed before their
// objects are released so no callback runs on freed state, and the weak reference is removed so
// stream_gone never calls forget on a destroyed listener.
BridgeListener::~BridgeListener() {
    if (request_started_handler_)
        g_signal_handler_disconnect(server_, request_started_handler_);
    destroy_source(accept_watch_);
    destroy_source(accept_retry_);
    for (auto& [key, connection] : connections_) {
        destroy_source(connection->head_deadline);
        destroy_source(connection->drain);
        destroy_source(connection->drain_deadline);
        if (connection->stream)
            g_object_weak_unref(connection->stream, &Connection::stream_gone, connection.get());
        if (connection->stolen) {
            (void)g_io_stream_close(connection->stolen, nullptr, nullptr);
            g_object_unref(connection->stolen);
        }
        g_object_unref(connection->socket);
    }
    connections_.clear();
    if (listener_) {
        (void)g_socket_close(listener_, nullptr);
        g_object_unref(listener_);
    }
}

// At most one of the watch and the retry timer exists, so accepting is never armed twice.
void BridgeListener::watch_listener() {
    if (accept_watch_ || accept_retry_)
        return;
    accept_watch_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
    g_source_set_callback(accept_watch_, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                              auto* self = static_cast<BridgeListener*>(data);
                              return guarded_value("bridge accept", FALSE, [&] {
                                  bool keep = self->accept_waiting();
                                  // Nulling the field lets watch_listener arm a new watch later;
                                  // returning false also detaches this one.
                                  if (!keep)
                                      destroy_source(self->accept_watch_);
                                  return keep;
                              });
                          }),
                          this, nullptr);
    g_source_attach(accept_watch_, nullptr);
}

// True while the watch should stay; false when accepting pauses (at the
// bound, or for a retry once descriptors are free).
bool BridgeListener::accept_waiting() {
    // After 64 accepts the watch stays and the socket is still readable, so the clients left over
    // are taken on a later turn of the loop.
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        if (connections_.size() >= limits_.max_connections)
            return false;  // a connection that ends watches again
        g_autoptr(GError) error = nullptr;
        GSocket* client = g_socket_accept(listener_, nullptr, &error);
        if (client) {
            adopt(client);
            continue;
        }
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            shortage_logged_ = false;  // every waiting client was taken
            return true;
        }
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE))
            continue;  // that client left before it was taken
        // Out of descriptors (or memory): the client waits in the backlog
        // and the listener stays; try again shortly, not in a busy loop.
        if (!shortage_logged_)
            log::warn(kLogTarget, "The bridge cannot accept connections for now ({}); it tries again until it can",
                      error->message);
        shortage_logged_ = true;
        // Returning false removes the watch, and watch_listener refuses to re-arm while
        // accept_retry_ is set, until the timer fires.
        accept_retry_ = add_timeout(std::chrono::milliseconds(kAcceptRetryMs),
                                    +[](gpointer data) -> gboolean {
                                        auto* self = static_cast<BridgeListener*>(data);
                                        guarded("bridge accept retry", [&] {
                                            // Cleared before watch_listener, which would otherwise
                                            // return early on a pending retry.
                                            g_source_unref(std::exchange(self->accept_retry_, nullptr));
                                            self->watch_listener();
                                        });
                                        return G_SOURCE_REMOVE;
                                    },
                                    this);
        return false;
    }
    return true;
}

// Takes over the accepted socket; the record is stored before libsoup gets the stream because
// libsoup starts the first request during the hand-over, and find() must already see the record
// then.
void BridgeListener::adopt(GSocket* client) {
    g_autoptr(GSocket) socket = client;
    (void)g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    g_autoptr(GSocketAddress) local = g_socket_get_local_address(socket, nullptr);
    g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(socket, nullptr);
    // libsoup needs both addresses, so a socket lacking either is closed and never recorded.
    if (!local || !remote) {
        (void)g_socket_close(socket, nullptr);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->id = next_id_++;
    connection->socket = static_cast<GSocket*>(g_object_ref(socket));
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    connection->stream = G_OBJECT(stream);
    // When the last reference to the stream goes, stream_gone forgets this record.
    g_object_weak_ref(connection->stream, &Connection::stream_gone, connection.get());
    // A client that has not sent its whole request head in time is cut off:
    // shutting the socket makes libsoup read its end and drop it.
    connection->head_deadline = add_timeout(limits_.head_deadline,
                                            +[](gpointer data) -> gboolean {
                                                auto* entry = static_cast<Connection*>(data);
                                                // Cleared before returning REMOVE so a later
                                                // destroy_source never touches a freed source.
                                                g_source_unref(std::exchange(entry->head_deadline, nullptr));
                                                (void)g_socket_shutdown(entry->socket, TRUE, TRUE, nullptr);
                                                return G_SOURCE_REMOVE;
                                            },
                                            connection.get());
    std::uint64_t id = connection->id;
    connections_.emplace(id, std::move(connection));

    g_autoptr(GError) error = nullptr;
    adopting_ = id;
    bool accepted = soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &error);
    adopting_ = 0;
    // The record stays until nobody holds the stream, when the weak notify forgets it.
    if (!accepted) {
        log::warn(kLogTarget, "The bridge could not take a connection: {}", error->message);
        (void)g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    }
    g_object_unref(stream);  // libsoup holds its own
}

void BridgeListener::forget(std::uint64_t id) {
    // Extracting first means a forget reached again during cleanup finds no entry; the record
    // itself is freed when `node` goes out of scope.
    auto node = connections_.extract(id);
    if (node.empty())
        return;
    Connection& connection = *node.mapped();
    destroy_source(connection.head_deadline);
    connection.end_linger();
    g_object_unref(connection.socket);
    // A slot is free again.
    if (!accept_watch_ && !accept_retry_ && connections_.size() < limits_.max_connections)
        watch_listener();
}

BridgeListener::Connection* BridgeListener::find(SoupServerMessage* message) const {
    // An untagged message gives id 0, and a forgotten connection has no entry, so both yield null.
    auto id = static_cast<std::uint64_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(message), kConnectionKey)));
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
}

GSocket* BridgeListener::socket_of(SoupServerMessage* message) const {
    Connection* connection = find(message);
    // Once the stream has been stolen libsoup no longer drives the connection, so no socket is
    // given out.
    return connection && !connection->stolen ? connection->socket : nullptr;
}

void BridgeListener::head_received(SoupServerMessage* message) {
    if (Connection* connection = find(message))
        destroy_source(connection->head_deadline);
}

void BridgeListener::close_after_answer(SoupServerMessage* message, std::string_view answer) {
    // Looked up before stealing, which may free the message and its tag.
    Connection* connection = find(message);
    g_object_ref(message);  // stealing may free it
    GIOStream* stream = soup_server_message_steal_connection(message);
    g_object_unref(message);
    if (!stream)
        return;
    if (!answer.empty())
        (void)g_output_stream_write_all(g_io_stream_get_output_stream(stream), answer.data(), answer.size(), nullptr,
                                        nullptr, nullptr);
    // Without a record, or when a linger is already running, the answer is sent and the stream
    // closed at once.
    if (!connection || connection->stolen) {
        (void)g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
        return;
    }
    destroy_source(connection->head_deadline);
    connection->stolen = stream;
    // The client reads the answer up to an orderly end of the stream.
    (void)g_socket_shutdown(connection->socket, FALSE, TRUE, nullptr);
    // Hangup and error also wake drain_some, whose read then returns 0 or fails and ends the
    // linger.
    connection->drain = g_socket_create_source(connection->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(connection->drain, G_SOURCE_FUNC(&Connection::drain_some), connection, nullptr);
    g_source_attach(connection->drain, nullptr);
    // Whichever comes first ends the linger: the client closing, linger_bytes read, or linger_time
    // (2000 ms by default) passing.
    connection->drain_deadline = add_timeout(limits_.linger_time,
                                             +[](gpointer data) -> gboolean {
                                                 static_cast<Connection*>(data)->end_linger();
                                                 return G_SOURCE_REMOVE;
                                             },
                                             connection);
}

}  // namespace odb::platform::headless
