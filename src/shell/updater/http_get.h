#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::updater {

// How the updater reaches its server.
struct HttpSettings {
    std::filesystem::path ca_file;     // the only trusted certificates; empty: the system's store
    bool allow_loopback_http = false;  // plain http to 127.0.0.1, ::1 or localhost (test builds)
    std::string user_agent;
};

// Only https is fetched, with the peer's certificate and host name checked;
// plain http only to a loopback host, and only when the settings allow it.
Result<void> check_address(std::string_view url, bool allow_loopback_http);

// A status as "404 Not Found": the code and its reason phrase.
std::string status_text(long status, std::string_view reason_sent = {});

struct HttpResponse {
    long status = 0;
    std::string reason;  // the phrase the server sent
    std::string body;
};

// Called per received piece of the body: its length and the total the
// server announced (Content-Length as a plain number), if any.
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GET `url` into memory with `accept` as the Accept header. Redirects are
// followed under the same address rule. With `on_piece`, a status outside
// 200-299 fails with `status_error` followed by the status text, before
// any piece is reported.
Result<HttpResponse> http_get(std::string_view url, const HttpSettings& settings, std::string_view accept,
                              const PieceCallback& on_piece = {}, std::string_view status_error = {});

}  // namespace odb::updater
