#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "platform/headless/body_budget.h"
#include "platform/headless/bridge_listener.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GHashTable GHashTable;

namespace odb::platform::headless {

struct BridgeReply {
    unsigned status = 200;
    std::string body = "null";  // JSON text; an error reply is a JSON string
};

BridgeReply json_reply(const OrderedJson& value);
BridgeReply error_reply(unsigned status, const std::string& text);

// What the HTTP routes reach; every call comes on the main thread.
class BridgeBackend {
public:
    // Answers the call once through `reply`, from any thread.
    using ReplyFunction = std::function<void(BridgeReply)>;

    virtual ~BridgeBackend() = default;
    // `arguments`: the request body, checked to be the text of one JSON
    // object ("{}" for an empty body) but never parsed here.
    virtual void invoke(std::string command, std::string arguments, std::string window_label,
                        ReplyFunction reply) = 0;
    virtual OrderedJson windows() = 0;
    virtual BridgeReply window_action(const std::string& label, const std::string& action,
                                      const nlohmann::json& body) = 0;
    virtual OrderedJson tray() = 0;
    virtual BridgeReply tray_click() = 0;
    virtual BridgeReply tray_menu(const std::string& item_id) = 0;
    // Called once the caller has its answer and the connection is closed.
    virtual void relaunch() = 0;
};

// The HTTP side of the headless shell on the default main context: listens
// on 127.0.0.1 only, admits a request only with the run's token, a loopback
// Host and no foreign Origin (decided from the headers, before any body is
// read), serves the embedded UI and the bridge routes, and keeps the open
// event streams. Every answer closes its connection. Bodies held at once are
// bounded (BodyBudget); connections are accepted and bounded by BridgeListener.
class BridgeServer {
public:
    // `port` 0: any free port.
    static Result<std::unique_ptr<BridgeServer>> start(std::uint16_t port, BridgeBackend& backend,
                                                       ListenerLimits limits = {});
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string url() const;

    // Main thread: writes one event to the open event streams: every one, or
    // for a `target` window the streams of that window and those opened for
    // no window (scripts that watch everything).
    void broadcast(std::string_view event, std::string_view data_json,
                   const std::optional<std::string>& target = std::nullopt);
    // Main thread: whether an event stream opened for `window` is open (a
    // page of that window shown in a browser).
    bool has_stream_of(std::string_view window) const;
    // Main thread: ends every event stream (before the loop stops).
    void close_streams();

private:
    struct Tracked;
    BridgeServer(BridgeBackend& backend, std::string token, std::string asset_key);

    static void handle_request(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                               void* self);
    static void screen_request(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                               void* self);
    // The refusal of a request, from its headers alone.
    std::optional<BridgeReply> screen(SoupServerMessage* message, std::string_view path, GHashTable* query) const;
    void refuse(SoupServerMessage* message, const BridgeReply& reply);
    // Claims the bytes of a body of unknown length as they arrive.
    void count_chunk(SoupServerMessage* message, std::size_t size);
    void route(SoupServerMessage* message, std::string_view path, GHashTable* query);
    bool loopback_authority(std::string_view authority) const;
    bool admitted(SoupServerMessage* message, GHashTable* query, bool page_load) const;
    void drop_stream(std::uint64_t id, std::string_view why);
    void answer_then_relaunch(SoupServerMessage* message);
    void serve_ui(SoupServerMessage* message, std::string_view path, GHashTable* query);
    void open_stream(SoupServerMessage* message, GHashTable* query);
    void start_invocation(SoupServerMessage* message, std::string command, GHashTable* query);
    void complete(std::uint64_t id, BridgeReply reply);
    std::uint64_t track(std::map<std::uint64_t, std::unique_ptr<Tracked>>& table, SoupServerMessage* message);
    std::string cookie_name() const;

    BridgeBackend& backend_;
    std::string token_;
    // Opens the interface's own files only. Browsers send a cookie to every
    // port of a host, so the cookie never carries the token itself.
    std::string asset_key_;
    std::uint16_t port_ = 0;
    SoupServer* server_ = nullptr;
    std::unique_ptr<BridgeListener> listener_;
    BodyBudget body_budget_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Tracked>> pending_replies_;
    std::map<std::uint64_t, std::unique_ptr<Tracked>> streams_;
    // Replies from other threads hold a weak reference: a late reply after
    // the server is gone is dropped.
    std::shared_ptr<BridgeServer*> alive_;
};

}  // namespace odb::platform::headless
