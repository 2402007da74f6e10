/*
 * Runs a loopback HTTP bridge on libsoup through which pages reach a backend. Each request is
 * screened when its headers arrive: Host and Origin checks, admission by bearer token, query token
 * or asset cookie, and a body size limit plus a body budget shared by all connections. It is then
 * routed by path to a UI file, a backend query or action, a server-sent event stream, or an
 * asynchronous command call. Paused calls and open streams live in two id-keyed tables of Tracked
 * entries, each holding one reference to its message and removed when libsoup reports the message
 * finished. Answers and deferred work reach the server on the main thread through a weak pointer,
 * so anything arriving after the server is gone is dropped.
 */
#include "platform/headless/bridge_server.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "core/guarded.h"
#include "core/json_scan.h"
#include "core/log.h"
#include "core/os_error.h"
#include "platform/glib/main_thread.h"
#include "platform/linux/secret_token.h"
#include "platform/ui_assets.h"

namespace odb::platform::headless {
namespace {

constexpr std::string_view kLogTarget = "headless_shell";
// Leaves room for a 1080p picture sent as a JSON array of bytes.
constexpr std::uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;
// Request bodies held at once over every connection: two of the largest.
constexpr std::uint64_t kBodyBudgetBytes = 2 * kMaxBodyBytes;
// Event text an event-stream reader may leave unread beyond what the
// socket holds; a reader further behind is dropped.
constexpr std::size_t kMaxUnsentEventBytes = 1024 * 1024;

// Lowercases ASCII letters only, so Host and Origin values compare without regard to case; other
// bytes pass through unchanged.
std::string lowercase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = g_ascii_tolower(c);
    return result;
}

// Splits on '/' and drops empty pieces, so "//a///b/" gives ["a", "b"] and "/" gives none. The
// loop runs while start <= size so the piece after the last slash is kept. For "/invoke/x": start
// 0 finds the slash at 0 and adds nothing; start 1 takes "invoke"; start 8 reaches the end and
// takes "x"; start 10 ends the loop.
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
    // The second argument lists characters that make glib fail when they appear escaped; the glib
    // string is freed by g_autofree after it is copied.
    g_autofree char* decoded = g_uri_unescape_string(segment.c_str(), "/");
    if (!decoded)
        return std::nullopt;
    return std::string(decoded);
}

// The query table is null when the request has no query string, and then every key counts as
// absent.
const char* query_value(GHashTable* query, const char* key) {
    if (!query)
        return nullptr;
    return static_cast<const char*>(g_hash_table_lookup(query, key));
}

bool is_method(SoupServerMessage* message, const char* method) {
    return std::strcmp(soup_server_message_get_method(message), method) == 0;
}

// SOUP_MEMORY_COPY lets the reply's body be destroyed as soon as this returns; a null reason
// phrase lets libsoup pick the standard one.
void respond(SoupServerMessage* message, const BridgeReply& reply) {
    soup_server_message_set_status(message, reply.status, nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, reply.body.data(),
                                     reply.body.size());
}

// Takes the connection away from libsoup and closes it: whatever it still
// had to read or write is dropped.
void hang_up(SoupServerMessage* message) {
    g_object_ref(message);  // stealing may free it
    // Once stolen, the stream belongs to this code and libsoup no longer reads, writes or closes
    // the connection.
    GIOStream* stream = soup_server_message_steal_connection(message);
    if (stream) {
        (void)g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    g_object_unref(message);
}

// The whole HTTP answer as it goes on the wire, for a connection that is
// closed right after it.
std::string wire_reply(const BridgeReply& reply) {
    // Used where the listener writes the answer itself and then closes; Content-Length is the
    // body's byte count, so the client reads exactly the JSON body.
    return fmt::format(
        "HTTP/1.1 {} {}\r\nServer: orvanta-desk-bridge\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        reply.status, soup_status_get_phrase(reply.status), reply.body.size(), reply.body);
}

// A missing or empty body is taken as an empty object. The third argument disables exceptions, so
// bad JSON shows up as a discarded value instead.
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

// A call's arguments: the body's text, checked to be one JSON object but
// never built (the command reads it on the thread that runs it).
Result<std::string> arguments_text(SoupServerMessage* message) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (!body || body->length == 0)
        return std::string("{}");
    std::string_view text(body->data, static_cast<std::size_t>(body->length));
    auto kind = json_scan::kind_of(text);
    if (!kind)
        return fail("The request body is not valid JSON");
    if (*kind != json_scan::Kind::object)
        return fail("The request body must be a JSON object");
    return std::string(text);
}

// Splits the Cookie header on ';', strips leading spaces from each pair and returns the value of
// the first pair whose name matches exactly. The value is not unquoted or trimmed at its end.
// "a=1; odb_assets_8080=k" with name "odb_assets_8080" gives "k".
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

// Trims spaces and tabs only, from both ends.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// Every value of a header, however many times it was sent (libsoup joins
// repeated headers with ", ").
std::vector<std::string> header_values(SoupMessageHeaders* headers, const char* name) {
    std::vector<std::string> values;
    // Each comma-separated piece is trimmed and kept even when empty, so "5,,5" gives three
    // values, the second of them "", which screen rejects as a Content-Length.
    const char* joined = soup_message_headers_get_list(headers, name);
    if (!joined)
        return values;
    std::string_view rest(joined);
    while (true) {
        std::size_t comma = rest.find(',');
        values.push_back(trimmed(rest.substr(0, comma)));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return values;
}

// A path is an API path when its first segment is one of these six roots; every other path is
// served as a UI file.
bool is_api_path(const std::vector<std::string>& segments) {
    static constexpr std::array<std::string_view, 6> roots = {"invoke", "events", "windows",
                                                              "tray",   "dialog", "process"};
    return !segments.empty() && std::ranges::find(roots, segments.front()) != roots.end();
}

}  // namespace

// One message the server still has to answer or write to. The entry knows its own table and id, so
// the "finished" callback can remove it without knowing which table holds it.
struct BridgeServer::Tracked {
    SoupServerMessage* message = nullptr;  // one reference held
    gulong finished_handler = 0;
    BridgeServer* server = nullptr;
    std::map<std::uint64_t, std::unique_ptr<Tracked>>* table = nullptr;
    std::uint64_t id = 0;
    std::optional<std::string> window;  // an event stream's window, when it named one
    // An event stream: event text handed to libsoup and not yet written to
    // the socket, and the watch that notices the reader hanging up.
    std::size_t unsent_bytes = 0;
    gulong wrote_handler = 0;
    GSource* hang_up_watch = nullptr;

    // Forgets the message without touching its I/O.
    void release() {
        if (hang_up_watch) {
            g_source_destroy(hang_up_watch);
            g_source_unref(hang_up_watch);
            hang_up_watch = nullptr;
        }
        if (wrote_handler)
            g_signal_handler_disconnect(message, wrote_handler);
        wrote_handler = 0;
        if (finished_handler)
            g_signal_handler_disconnect(message, finished_handler);
        finished_handler = 0;
        g_object_unref(message);
    }
};

// error_reply sends the text as a JSON string, so "Forbidden" goes out as "\"Forbidden\"".
BridgeReply json_reply(const OrderedJson& value) { return {200, to_compact_json(value)}; }
BridgeReply error_reply(unsigned status, const std::string& text) {
    return {status, to_compact_json(OrderedJson(text))};
}


// alive_ holds a pointer to this server; deferred callbacks keep only weak copies and do nothing
// once it has expired. body_budget_ starts at twice the body limit, 128 MiB.
BridgeServer::BridgeServer(BridgeBackend& backend, std::string token, std::string asset_key)
    : backend_(backend),
      token_(std::move(token)),
      asset_key_(std::move(asset_key)),
      body_budget_(kBodyBudgetBytes),
      alive_(std::make_shared<BridgeServer*>(this)) {}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(std::uint16_t port, BridgeBackend& backend,
                                                         ListenerLimits limits) {
    // Two separate random values: the token admits API calls and opens pages, while the asset key
    // only goes into the cookie for a page's own files.
    auto token = TRY(random_token());
    auto asset_key = TRY(random_token());
    std::unique_ptr<BridgeServer> bridge(new BridgeServer(backend, std::move(token), std::move(asset_key)));
    bridge->server_ = soup_server_new("server-header", "orvanta-desk-bridge", nullptr);
    // libsoup 3.2 never closes a kept-alive connection that its client
    // left, so every answer closes its connection.
    g_signal_connect(bridge->server_, "request-started",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer) {
                         guarded("bridge request start", [&] {
                             soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                                          "Connection", "close");
                         });
                     }),
                     nullptr);
    // The early handler runs as soon as the headers are read, before any body; the normal handler
    // runs once the whole request has been read.
    soup_server_add_early_handler(bridge->server_, nullptr, &BridgeServer::screen_request, bridge.get(), nullptr);
    soup_server_add_handler(bridge->server_, nullptr, &BridgeServer::handle_request, bridge.get(), nullptr);

    // Loopback only; a page of another machine never reaches the bridge.
    bridge->listener_ = TRY(BridgeListener::start(bridge->server_, port, limits));
    // port_ is taken from the listener rather than from the argument, and the Host, Origin and
    // cookie checks all compare against it.
    bridge->port_ = bridge->listener_->port();
    return bridge;
}

BridgeServer::~BridgeServer() {
    // Every entry is released before the tables are cleared, so no "finished" handler is left
    // pointing at a freed entry or table.
    for (auto* table : {&pending_replies_, &streams_})
        for (auto& [id, tracked] : *table)
            tracked->release();
    pending_replies_.clear();
    streams_.clear();
    // First, so that no connection libsoup lets go of reaches it.
    listener_.reset();
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

std::string BridgeServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// For port 8080 the name is "odb_assets_8080".
std::string BridgeServer::cookie_name() const { return fmt::format("odb_assets_{}", port_); }

std::uint64_t BridgeServer::track(std::map<std::uint64_t, std::unique_ptr<Tracked>>& table,
                                  SoupServerMessage* message) {
    auto tracked = std::make_unique<Tracked>();
    tracked->message = static_cast<SoupServerMessage*>(g_object_ref(message));
    tracked->server = this;
    tracked->table = &table;
    // Ids only ever grow, so a stale id from a finished call never matches a newer message.
    tracked->id = next_id_++;
    // A finished message (written, or its client gone) is never written again.
    tracked->finished_handler = g_signal_connect(
        message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
            guarded("finished request", [&] {
                auto* entry = static_cast<Tracked*>(data);
                auto* table = entry->table;
                // Extracting removes the entry from its table; the node's pointer frees the entry
                // when the lambda ends, after release has disconnected everything that points at
                // it.
                auto node = table->extract(entry->id);
                node.mapped()->release();
            });
        }),
        tracked.get());
    std::uint64_t id = tracked->id;
    table.emplace(id, std::move(tracked));
    return id;
}

// answered becomes true only when routing finishes inside guarded; otherwise the client gets a 500
// so the request is not left without an answer.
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

void BridgeServer::screen_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
                                  void* self_pointer) {
    auto* self = static_cast<BridgeServer*>(self_pointer);
    bool screened = false;
    guarded("bridge request headers", [&] {
        // The listener is told the headers have arrived before any check can refuse the message.
        self->listener_->head_received(message);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
        if (auto refusal = self->screen(message, path ? path : "/", query)) {
            self->refuse(message, *refusal);
        } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CHUNKED) {
            g_signal_connect(message, "got-chunk", G_CALLBACK(+[](SoupServerMessage* message, GBytes* chunk, gpointer data) {
                                 guarded("bridge request body", [&] {
                                     static_cast<BridgeServer*>(data)->count_chunk(message, g_bytes_get_size(chunk));
                                 });
                             }),
                             self);
        } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
                   !self->body_budget_.claim(message, static_cast<std::uint64_t>(
                                                          soup_message_headers_get_content_length(headers)))) {
            self->refuse(message, error_reply(SOUP_STATUS_SERVICE_UNAVAILABLE, "The bridge is busy; try again"));
        }
        screened = true;
    });
    // Screening that did not finish is refused, not passed on to routing.
    if (!screened)
        self->refuse(message, error_reply(SOUP_STATUS_INTERNAL_SERVER_ERROR, "The request failed"));
}

std::optional<BridgeReply> BridgeServer::screen(SoupServerMessage* message, std::string_view path,
                                                GHashTable* query) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const BridgeReply bad_request = error_reply(SOUP_STATUS_BAD_REQUEST, "Bad request");
    const BridgeReply forbidden = error_reply(SOUP_STATUS_FORBIDDEN, "Forbidden");

    // Requests that two parties could read in two ways.
    if (header_values(headers, "Host").size() > 1)
        return bad_request;
    auto lengths = header_values(headers, "Content-Length");
    // Every Content-Length must be digits only and all of them equal: "12, 12" passes, while "12,
    // 13" or "12," is refused.
    for (const auto& length : lengths)
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos || length != lengths.front())
            return bad_request;

    // A loopback Host keeps pages of other sites out through DNS rebinding;
    // an absolute-form target must name this bridge too.
    const char* host = soup_message_headers_get_one(headers, "Host");
    // The Host must match a loopback authority exactly, port included, so "localhost" without the
    // port is refused.
    if (!host || !loopback_authority(lowercase(host)))
        return forbidden;
    GUri* uri = soup_server_message_get_uri(message);
    std::string uri_host = uri && g_uri_get_host(uri) ? lowercase(g_uri_get_host(uri)) : "";
    // GUri returns an IPv6 host without brackets, so "::1" is wrapped to "[::1]" before being
    // compared as "[::1]:port".
    if (uri_host.find(':') != std::string::npos)
        uri_host = "[" + uri_host + "]";
    if (!uri || !loopback_authority(fmt::format("{}:{}", uri_host, g_uri_get_port(uri))))
        return forbidden;
    // A browser names the page that makes a call; only our own pages may.
    if (const char* origin = soup_message_headers_get_list(headers, "Origin")) {
        // Several Origin headers are joined into one list that matches no authority, so the
        // request is refused.
        std::string text = lowercase(origin);
        constexpr std::string_view scheme = "http://";
        if (!text.starts_with(scheme) || !loopback_authority(std::string_view(text).substr(scheme.size())))
            return forbidden;
    }

    bool api = is_api_path(split_path(path));
    bool get = is_method(message, SOUP_METHOD_GET) || is_method(message, SOUP_METHOD_HEAD);
    // The cookie can admit only a GET or HEAD of a UI file; API calls always need the token.
    if (!admitted(message, query, !api && get))
        return forbidden;

    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > kMaxBodyBytes)
        return error_reply(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "The request body is too large");
    return std::nullopt;
}

// Answers a screened-out request without reading a body that would otherwise have to arrive first.
void BridgeServer::refuse(SoupServerMessage* message, const BridgeReply& reply) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    bool body_follows = encoding == SOUP_ENCODING_CHUNKED ||
                        (encoding == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(headers) > 0);
    // libsoup answers a client that waits for "100 Continue" without
    // reading its body, but reads any other body whole before answering.
    if (!body_follows || (soup_message_headers_get_expectations(headers) & SOUP_EXPECTATION_CONTINUE)) {
        respond(message, reply);
        return;
    }
    listener_->close_after_answer(message, wire_reply(reply));
}

// Runs for each request chunk. A body already over the 64 MiB limit gets 413; a chunk the budget
// cannot cover gets 503. Either way the connection is closed once the answer is written.
void BridgeServer::count_chunk(SoupServerMessage* message, std::size_t size) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (body && static_cast<std::uint64_t>(body->length) > kMaxBodyBytes)
        return listener_->close_after_answer(
            message, wire_reply(error_reply(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "The request body is too large")));
    if (!body_budget_.claim(message, size))
        listener_->close_after_answer(
            message, wire_reply(error_reply(SOUP_STATUS_SERVICE_UNAVAILABLE, "The bridge is busy; try again")));
}

bool BridgeServer::loopback_authority(std::string_view authority) const {
    std::string port_text = fmt::format(":{}", port_);
    return authority == "127.0.0.1" + port_text || authority == "localhost" + port_text ||
           authority == "[::1]" + port_text;
}

bool BridgeServer::admitted(SoupServerMessage* message, GHashTable* query, bool page_load) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    // The scheme must be exactly "Bearer" followed by one space; any other Authorization value
    // falls through to the other checks.
    if (const char* authorization = soup_message_headers_get_one(headers, "Authorization")) {
        std::string_view value(authorization);
        constexpr std::string_view bearer = "Bearer ";
        if (value.starts_with(bearer) && constant_time_equal(value.substr(bearer.size()), token_))
            return true;
    }
    // A correct query token admits any path and method.
    if (const char* token = query_value(query, "token"); token && constant_time_equal(token, token_))
        return true;
    // The files a page loads after it was opened with its token.
    if (page_load)
        if (auto cookie = cookie_value(message, cookie_name()); cookie && constant_time_equal(*cookie, asset_key_))
            return true;
    return false;
}

// Routes on percent-decoded segments; a segment that fails to decode ends the request with 400
// before any routing.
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

    // Admitted from its headers already (screen_request).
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

    // events, windows and tray as a single segment take only GET or HEAD; every other API route
    // takes only POST.
    if (root == "events" && count == 1)
        return get ? open_stream(message, query) : method_not_allowed();
    if (root == "windows" && count == 1)
        return get ? respond(message, json_reply(backend_.windows())) : method_not_allowed();
    if (root == "tray" && count == 1)
        return get ? respond(message, json_reply(backend_.tray())) : method_not_allowed();
    if (!post)
        return method_not_allowed();

    // "/invoke/<name>" starts an asynchronous call whose answer arrives through complete.
    if (root == "invoke" && count == 2)
        return start_invocation(message, segments[1], query);
    if ((root == "windows" && count == 3) || (root == "dialog" && count == 2 && segments[1] == "open")) {
        // A dialog request still has its body parsed, so malformed JSON gets 400 even though the
        // answer carries nothing.
        auto body = parse_body(message);
        if (!body)
            return respond(message, error_reply(SOUP_STATUS_BAD_REQUEST, body.error().message()));
        if (root == "dialog")
            return respond(message, BridgeReply{});  // no dialog without a display
        // For "/windows/<a>/<b>" the second and third segments go to the backend as they are, with
        // the parsed body.
        return respond(message, backend_.window_action(segments[1], segments[2], *body));
    }
    if (root == "tray" && count == 2 && segments[1] == "click")
        return respond(message, backend_.tray_click());
    if (root == "tray" && count == 3 && segments[1] == "menu")
        return respond(message, backend_.tray_menu(segments[2]));
    if (root == "process" && count == 2 && segments[1] == "relaunch")
        return answer_then_relaunch(message);
    respond(message, error_reply(SOUP_STATUS_NOT_FOUND, "Not found"));
}

// Serves the UI file for the raw path. The asset cookie is set only when the page is opened with
// the valid query token.
void BridgeServer::serve_ui(SoupServerMessage* message, std::string_view path, GHashTable* query) {
    UiAsset asset = find_ui_asset(path);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    if (const char* token = query_value(query, "token"); token && constant_time_equal(token, token_)) {
        // Lets the page's own scripts and styles load without the token in
        // their URLs; named by port so two runs on one host do not clash.
        std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), asset_key_);
        soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
    }
    // no-store keeps the browser from caching UI files that were admitted by token or cookie.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    // SOUP_MEMORY_STATIC means libsoup does not copy the bytes, so they must stay valid until the
    // response has been written.
    soup_server_message_set_response(message, asset.content_type.c_str(), SOUP_MEMORY_STATIC, asset.bytes.data(),
                                     asset.bytes.size());
}

void BridgeServer::open_stream(SoupServerMessage* message, GHashTable* query) {
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Chunked encoding because the stream has no known length; each broadcast appends one chunk.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    // Written chunks are dropped, so a long-lived stream does not grow.
    soup_message_body_set_accumulate(body, FALSE);
    // A first comment tells the client the stream is subscribed.
    constexpr std::string_view opening = ": connected\n\n";
    soup_message_body_append(body, SOUP_MEMORY_STATIC, opening.data(), opening.size());
    // Only a reference is added to the tracked message; the handler returns without pausing, so
    // libsoup starts writing the opening comment straight away.
    std::uint64_t id = track(streams_, message);
    Tracked& stream = *streams_.at(id);
    if (const char* window = query_value(query, "window"))
        stream.window = window;
    // unsent_bytes starts with the opening text, since it is queued but not yet written.
    stream.unsent_bytes = opening.size();
    stream.wrote_handler = g_signal_connect(message, "wrote-body-data",
                                            G_CALLBACK(+[](SoupServerMessage*, guint size, gpointer data) {
                                                auto* entry = static_cast<Tracked*>(data);
                                                // Clamped at zero, so a write report larger than the
                                                // count cannot wrap the unsigned counter.
                                                entry->unsent_bytes -= std::min<std::size_t>(entry->unsent_bytes, size);
                                            }),
                                            &stream);
    // A reader never sends anything after its request: input or a hang-up
    // means it left, and its connection is closed now rather than at the
    // next event.
    if (GSocket* socket = listener_->socket_of(message)) {
        // G_IO_IN is watched as well as hang-up and error, because any input after the request
        // means the reader has left.
        stream.hang_up_watch = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
        g_source_set_callback(stream.hang_up_watch,
                              G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                                  guarded("event stream hang-up", [&] {
                                      auto* entry = static_cast<Tracked*>(data);
                                      entry->server->drop_stream(entry->id, {});
                                  });
                                  return G_SOURCE_REMOVE;
                              }),
                              &stream, nullptr);
        g_source_attach(stream.hang_up_watch, nullptr);
    }
}

// Removes and closes one stream. An unknown id, for example one already finished, does nothing.
void BridgeServer::drop_stream(std::uint64_t id, std::string_view why) {
    auto node = streams_.extract(id);
    if (node.empty())
        return;
    SoupServerMessage* message = node.mapped()->message;
    // release drops the entry's reference, so an extra one keeps the message alive for hang_up.
    g_object_ref(message);
    node.mapped()->release();
    // The hang-up watch passes an empty reason, so an ordinary disconnect is not logged.
    if (!why.empty())
        log::warn(kLogTarget, "{}", why);
    hang_up(message);
    g_object_unref(message);
}

void BridgeServer::broadcast(std::string_view event, std::string_view data_json,
                             const std::optional<std::string>& target) {
    // One server-sent event: an "event:" line, a "data:" line and a blank line that ends the
    // frame.
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, data_json);
    std::vector<std::uint64_t> behind;
    for (auto& [id, stream] : streams_) {
        // With a target, streams that named a different window are skipped; streams that named no
        // window get every event, and with no target every stream does.
        if (target && stream->window && *stream->window != *target)
            continue;
        // A reader that stopped reading would hold every later event in
        // memory. A socket that still takes data marks a reader that keeps
        // up with a burst of events sent before libsoup could write.
        if (stream->unsent_bytes + frame.size() > kMaxUnsentEventBytes) {
            GSocket* socket = listener_->socket_of(stream->message);
            if (!socket || !(g_socket_condition_check(socket, G_IO_OUT) & G_IO_OUT)) {
                // Drops are collected and done after the loop, because drop_stream erases from
                // streams_ and would invalidate the loop's iterator.
                behind.push_back(id);
                continue;
            }
        }
        soup_message_body_append(soup_server_message_get_response_body(stream->message), SOUP_MEMORY_COPY,
                                 frame.data(), frame.size());
        stream->unsent_bytes += frame.size();
        // Unpausing makes libsoup write the newly appended chunk.
        soup_server_message_unpause(stream->message);
    }
    for (std::uint64_t id : behind)
        drop_stream(id, "An event stream fell too far behind its events and was closed");
}

// Streams that named no window never count as a window's stream.
bool BridgeServer::has_stream_of(std::string_view window) const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [&](const auto& entry) { return entry.second->window && *entry.second->window == window; });
}

void BridgeServer::close_streams() {
    // streams_ is emptied before any message is touched, so broadcast and has_stream_of see no
    // stream from here on.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        // Completing the body ends the chunked response, and the unpause lets libsoup write that
        // last chunk so the message can finish.
        soup_message_body_complete(soup_server_message_get_response_body(stream->message));
        soup_server_message_unpause(stream->message);
        stream->release();
    }
}

// Answers first and restarts only after the answer is finished.
void BridgeServer::answer_then_relaunch(SoupServerMessage* message) {
    respond(message, BridgeReply{});
    // The restart waits for the answer to be written (or its client to go).
    auto* alive = new std::weak_ptr<BridgeServer*>(alive_);
    g_signal_connect_data(
        message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
            guarded("relaunch answered", [&] {
                // The relaunch runs on the main thread, and only if the server still exists by
                // then.
                glib::post_to_main([alive = *static_cast<std::weak_ptr<BridgeServer*>*>(data)] {
                    if (auto server = alive.lock())
                        (*server)->backend_.relaunch();
                });
            });
        }),
        alive, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<BridgeServer*>*>(data); },
        GConnectFlags{});
}

// Parses nothing itself: the body is checked and passed as text, the message is tracked and
// paused, and the backend answers later through reply, possibly from another thread.
void BridgeServer::start_invocation(SoupServerMessage* message, std::string command, GHashTable* query) {
    auto arguments = arguments_text(message);
    if (!arguments)
        return respond(message, error_reply(SOUP_STATUS_BAD_REQUEST, arguments.error().message()));
    // The command holds its own copy; this one would double what a large
    // body costs while the call runs.
    if (SoupMessageBody* body = soup_server_message_get_request_body(message))
        soup_message_body_truncate(body);
    const char* window = query_value(query, "window");

    std::uint64_t id = track(pending_replies_, message);
    // Pausing keeps libsoup from writing a response until complete sets one and unpauses the
    // message.
    soup_server_message_pause(message);
    // The flag is shared by every copy of reply, so only the first answer is posted, even when
    // copies answer from different threads.
    auto replied = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<BridgeServer*> alive = alive_;
    auto reply = [alive, id, replied](BridgeReply answer) {
        if (replied->exchange(true)) {
            log::warn(kLogTarget, "A call was answered twice; the later answer is dropped");
            return;
        }
        // The answer is handed to the main thread, where complete touches libsoup; a dead server
        // drops it.
        glib::post_to_main([alive, id, answer = std::move(answer)]() mutable {
            if (auto server = alive.lock())
                (*server)->complete(id, std::move(answer));
        });
    };
    backend_.invoke(std::move(command), std::move(*arguments), window ? window : "", std::move(reply));
}

// Runs on the main thread. An id no longer in the table means the message already finished, and
// the answer is discarded.
void BridgeServer::complete(std::uint64_t id, BridgeReply reply) {
    auto node = pending_replies_.extract(id);
    if (node.empty())
        return;  // the client went away
    SoupServerMessage* message = node.mapped()->message;
    // The response is set before unpausing so that libsoup writes this answer and not an empty
    // one.
    respond(message, reply);
    soup_server_message_unpause(message);
    node.mapped()->release();
}

}  // namespace odb::platform::headless
