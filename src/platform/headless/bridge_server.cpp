#include "platform/headless/bridge_server.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "core/guarded.h"
#include "core/log.h"
#include "core/os_error.h"
#include "platform/glib/main_thread.h"
#include "platform/linux/secret_token.h"
#include "platform/ui_assets.h"

namespace odb::platform::headless {
namespace {

constexpr std::string_view kLogTarget = "headless_shell";


std::string lowercase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = g_ascii_tolower(c);
    return result;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Percent-decodes one path segment; nullopt when it is malformed or would
// carry a slash or a NUL.
std::optional<std::string> decode_segment(const std::string& segment) {
    g_autofree char* decoded = g_uri_unescape_string(segment.c_str(), "/");
    if (!decoded)
        return std::nullopt;
    return std::string(decoded);
}

const char* query_value(GHashTable* query, const char* key) {
    if (!query)
        return nullptr;
    return static_cast<const char*>(g_hash_table_lookup(query, key));
}

bool is_method(SoupServerMessage* message, const char* method) {
    return std::strcmp(soup_server_message_get_method(message), method) == 0;
}

void respond(SoupServerMessage* message, const BridgeReply& reply) {
    soup_server_message_set_status(message, reply.status, nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, reply.body.data(),
                                     reply.body.size());
}

Result<nlohmann::json> parse_body(SoupServerMessage* message) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (!body || body->length == 0)
        return nlohmann::json::object();
    std::string_view text(body->data, static_cast<std::size_t>(body->length));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return fail("The request body is not valid JSON");
    if (!parsed.is_object())
        return fail("The request body must be a JSON object");
    return parsed;
}

std::optional<std::string> cookie_value(SoupServerMessage* message, std::string_view name) {
    const char* header =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Cookie");
    if (!header)
        return std::nullopt;
    std::string_view rest(header);
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return std::string(pair.substr(equals + 1));
    }
    return std::nullopt;
}

bool is_api_path(const std::vector<std::string>& segments) {
    static constexpr std::array<std::string_view, 6> roots = {"invoke", "events", "windows",
                                                              "tray",   "dialog", "process"};
    return !segments.empty() && std::ranges::find(roots, segments.front()) != roots.end();
}

}  // namespace

struct BridgeServer::Tracked {
    SoupServerMessage* message = nullptr;  // one reference held
    gulong finished_handler = 0;
    BridgeServer* server = nullptr;
    std::map<std::uint64_t, std::unique_ptr<Tracked>>* table = nullptr;
    std::uint64_t id = 0;
    std::optional<std::string> window;  // an event stream's window, when it named one

    // Forgets the message without touching its I/O.
    void release() {
        if (finished_handler)
            g_signal_handler_disconnect(message, finished_handler);
        finished_handler = 0;
        g_object_unref(message);
    }
};

BridgeReply json_reply(const OrderedJson& value) { return {200, to_compact_json(value)}; }
BridgeReply error_reply(unsigned status, const std::string& text) {
    return {status, to_compact_json(OrderedJson(text))};
}


BridgeServer::BridgeServer(BridgeBackend& backend, std::string token, std::string asset_key)
    : backend_(backend),
      token_(std::move(token)),
      asset_key_(std::move(asset_key)),
      alive_(std::make_shared<BridgeServer*>(this)) {}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(std::uint16_t port, BridgeBackend& backend) {
    auto token = TRY(random_token());
    auto asset_key = TRY(random_token());
    std::unique_ptr<BridgeServer> bridge(new BridgeServer(backend, std::move(token), std::move(asset_key)));
    bridge->server_ = soup_server_new("server-header", "orvanta-desk-bridge", nullptr);
    soup_server_add_handler(bridge->server_, nullptr, &BridgeServer::handle_request, bridge.get(), nullptr);

    g_autoptr(GError) error = nullptr;
    // Loopback only; a page of another machine never reaches the bridge.
    if (!soup_server_listen_local(bridge->server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
        return fail(fmt::format("Could not listen on 127.0.0.1:{}", port), Error(error->message));
    GSList* uris = soup_server_get_uris(bridge->server_);
    if (uris)
        bridge->port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (bridge->port_ == 0)
        return fail("Could not read the bridge's port");
    return bridge;
}

BridgeServer::~BridgeServer() {
    for (auto* table : {&pending_replies_, &streams_})
        for (auto& [id, tracked] : *table)
            tracked->release();
    pending_replies_.clear();
    streams_.clear();
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

std::string BridgeServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string BridgeServer::cookie_name() const { return fmt::format("odb_assets_{}", port_); }

std::uint64_t BridgeServer::track(std::map<std::uint64_t, std::unique_ptr<Tracked>>& table,
                                  SoupServerMessage* message) {
    auto tracked = std::make_unique<Tracked>();
    tracked->message = static_cast<SoupServerMessage*>(g_object_ref(message));
    tracked->server = this;
    tracked->table = &table;
    tracked->id = next_id_++;
    // A finished message (written, or its client gone) is never written again.
    tracked->finished_handler = g_signal_connect(
        message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
            guarded("finished request", [&] {
                auto* entry = static_cast<Tracked*>(data);
                auto* table = entry->table;
                auto node = table->extract(entry->id);
                node.mapped()->release();
            });
        }),
        tracked.get());
    std::uint64_t id = tracked->id;
    table.emplace(id, std::move(tracked));
    return id;
}

void BridgeServer::handle_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
                                  void* self) {
    bool answered = false;
    guarded("bridge request", [&] {
        static_cast<BridgeServer*>(self)->route(message, path ? path : "/", query);
        answered = true;
    });
    if (!answered)
        respond(message, error_reply(SOUP_STATUS_INTERNAL_SERVER_ERROR, "The request failed"));
}

bool BridgeServer::admitted(SoupServerMessage* message, GHashTable* query, bool page_load) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    // A loopback Host keeps pages of other sites out through DNS rebinding.
    const char* host = soup_message_headers_get_one(headers, "Host");
    if (!host)
        return false;
    std::string host_text = lowercase(host);
    std::string port_text = fmt::format(":{}", port_);
    if (host_text != "127.0.0.1" + port_text && host_text != "localhost" + port_text &&
        host_text != "[::1]" + port_text)
        return false;

    if (const char* authorization = soup_message_headers_get_one(headers, "Authorization")) {
        std::string_view value(authorization);
        constexpr std::string_view bearer = "Bearer ";
        if (value.starts_with(bearer) && constant_time_equal(value.substr(bearer.size()), token_))
            return true;
    }
    if (const char* token = query_value(query, "token"); token && constant_time_equal(token, token_))
        return true;
    // The files a page loads after it was opened with its token.
    if (page_load)
        if (auto cookie = cookie_value(message, cookie_name()); cookie && constant_time_equal(*cookie, asset_key_))
            return true;
    return false;
}

void BridgeServer::route(SoupServerMessage* message, std::string_view path, GHashTable* query) {
    std::vector<std::string> segments;
    for (const auto& raw : split_path(path)) {
        auto decoded = decode_segment(raw);
        if (!decoded)
            return respond(message, error_reply(SOUP_STATUS_BAD_REQUEST, "Malformed path"));
        segments.push_back(std::move(*decoded));
    }
    bool api = is_api_path(segments);
    bool get = is_method(message, SOUP_METHOD_GET) || is_method(message, SOUP_METHOD_HEAD);
    bool post = is_method(message, SOUP_METHOD_POST);

    if (!admitted(message, query, !api && get))
        return respond(message, error_reply(SOUP_STATUS_FORBIDDEN, "Forbidden"));
    if (!api) {
        if (!get)
            return respond(message, error_reply(SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed"));
        return serve_ui(message, path, query);
    }

    const std::string& root = segments[0];
    std::size_t count = segments.size();
    auto method_not_allowed = [&] {
        respond(message, error_reply(SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed"));
    };

    if (root == "events" && count == 1)
        return get ? open_stream(message, query) : method_not_allowed();
    if (root == "windows" && count == 1)
        return get ? respond(message, json_reply(backend_.windows())) : method_not_allowed();
    if (root == "tray" && count == 1)
        return get ? respond(message, json_reply(backend_.tray())) : method_not_allowed();
    if (!post)
        return method_not_allowed();

    if (root == "invoke" && count == 2)
        return start_invocation(message, segments[1], query);
    if ((root == "windows" && count == 3) || (root == "dialog" && count == 2 && segments[1] == "open")) {
        auto body = parse_body(message);
        if (!body)
            return respond(message, error_reply(SOUP_STATUS_BAD_REQUEST, body.error().message()));
        if (root == "dialog")
            return respond(message, BridgeReply{});  // no dialog without a display
        return respond(message, backend_.window_action(segments[1], segments[2], *body));
    }
    if (root == "tray" && count == 2 && segments[1] == "click")
        return respond(message, backend_.tray_click());
    if (root == "tray" && count == 3 && segments[1] == "menu")
        return respond(message, backend_.tray_menu(segments[2]));
    if (root == "process" && count == 2 && segments[1] == "relaunch")
        return respond(message, backend_.relaunch());
    respond(message, error_reply(SOUP_STATUS_NOT_FOUND, "Not found"));
}

void BridgeServer::serve_ui(SoupServerMessage* message, std::string_view path, GHashTable* query) {
    UiAsset asset = find_ui_asset(path);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    if (const char* token = query_value(query, "token"); token && constant_time_equal(token, token_)) {
        // Lets the page's own scripts and styles load without the token in
        // their URLs; named by port so two runs on one host do not clash.
        std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), asset_key_);
        soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(message, asset.content_type.c_str(), SOUP_MEMORY_STATIC, asset.bytes.data(),
                                     asset.bytes.size());
}

void BridgeServer::open_stream(SoupServerMessage* message, GHashTable* query) {
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    // Written chunks are dropped, so a long-lived stream does not grow.
    soup_message_body_set_accumulate(body, FALSE);
    // A first comment tells the client the stream is subscribed.
    constexpr std::string_view opening = ": connected\n\n";
    soup_message_body_append(body, SOUP_MEMORY_STATIC, opening.data(), opening.size());
    std::uint64_t id = track(streams_, message);
    if (const char* window = query_value(query, "window"))
        streams_.at(id)->window = window;
}

void BridgeServer::broadcast(std::string_view event, std::string_view data_json,
                             const std::optional<std::string>& target) {
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, data_json);
    for (auto& [id, stream] : streams_) {
        if (target && stream->window && *stream->window != *target)
            continue;
        soup_message_body_append(soup_server_message_get_response_body(stream->message), SOUP_MEMORY_COPY,
                                 frame.data(), frame.size());
        soup_server_message_unpause(stream->message);
    }
}

void BridgeServer::close_streams() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        soup_message_body_complete(soup_server_message_get_response_body(stream->message));
        soup_server_message_unpause(stream->message);
        stream->release();
    }
}

void BridgeServer::start_invocation(SoupServerMessage* message, std::string command, GHashTable* query) {
    auto arguments = parse_body(message);
    if (!arguments)
        return respond(message, error_reply(SOUP_STATUS_BAD_REQUEST, arguments.error().message()));
    const char* window = query_value(query, "window");

    std::uint64_t id = track(pending_replies_, message);
    soup_server_message_pause(message);
    auto replied = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<BridgeServer*> alive = alive_;
    auto reply = [alive, id, replied](BridgeReply answer) {
        if (replied->exchange(true)) {
            log::warn(kLogTarget, "A call was answered twice; the later answer is dropped");
            return;
        }
        glib::post_to_main([alive, id, answer = std::move(answer)]() mutable {
            if (auto server = alive.lock())
                (*server)->complete(id, std::move(answer));
        });
    };
    backend_.invoke(std::move(command), std::move(*arguments), window ? window : "", std::move(reply));
}

void BridgeServer::complete(std::uint64_t id, BridgeReply reply) {
    auto node = pending_replies_.extract(id);
    if (node.empty())
        return;  // the client went away
    SoupServerMessage* message = node.mapped()->message;
    respond(message, reply);
    soup_server_message_unpause(message);
    node.mapped()->release();
}

}  // namespace odb::platform::headless
