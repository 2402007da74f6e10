#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::platform {

// How a download reaches its server (the updater, the camera tools).
struct HttpSettings {
    std::filesystem::path ca_file;     // the only trusted certificates; empty: the system's store
    bool allow_loopback_http = false;  // plain http to 127.0.0.1, ::1 or localhost (test builds)
    std::string user_agent;
    // A transfer slower than this for that long ends, so that a server that
    // trickles or stalls cannot hold a check or an install for long.
    long low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{30};
};

// Only https is fetched, with the peer's certificate and host name checked;
// plain http only to a loopback host, and only when the settings allow it.
Result<void> check_address(std::string_view url, bool allow_loopback_http);

// The standard reason phrase of a status ("Not Found"); empty for a code without one.
std::string_view reason_phrase(long status);

// A status as "404 Not Found": the code and its reason phrase.
std::string status_text(long status, std::string_view reason_sent = {});

struct HttpResponse {
    long status = 0;
    std::string reason;  // the phrase the server sent
    std::string body;    // http_get only
};

// Called per received piece of the body: its length and the total the
// server announced (Content-Length as a plain number), if any.
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Takes the body piece by piece as it arrives; an error ends the transfer
// with that error.
using BodySink = std::function<Result<void>(std::string_view piece)>;

// GET `url` into memory with `accept` as the Accept header, refusing a body
// of more than `limit` bytes (announced or received). Redirects are
// followed under the same address rule.
Result<HttpResponse> http_get(std::string_view url, const HttpSettings& settings, std::string_view accept,
                              std::uint64_t limit);

// GET `url` piece by piece into `sink` (then `on_piece`), never holding the
// body, and refusing one of more than `limit` bytes. A status outside
// 200-299 fails with `status_error` followed by the status text, before any
// piece is taken.
Result<HttpResponse> http_download(std::string_view url, const HttpSettings& settings, std::string_view accept,
                                   std::uint64_t limit, const BodySink& sink, const PieceCallback& on_piece,
                                   std::string_view status_error);

}  // namespace odb::platform
