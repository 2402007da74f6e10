/*
 * Performs GET requests through libcurl's easy interface, either collecting the body in memory or
 * streaming it to a caller's sink. transfer_body serves both: it checks every address with
 * check_address, turns curl's redirect following off and follows 3xx answers itself. The header
 * and body callbacks share one Transfer record. They note the reason phrase and Content-Length,
 * enforce the byte limit, and flag status or sink failures, which transfer_body turns into errors
 * once curl_easy_perform returns. Plain http passes only for loopback hosts, and only when the
 * settings allow it.
 */
#include "platform/http_get.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/guarded.h"

namespace odb::platform {
namespace {

// Counting from zero, ten redirects are followed and the eleventh fails the request.
constexpr int kMaxRedirects = 10;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// The function-local static runs curl_global_init once, on first use; a failed init is remembered,
// and every later call returns false.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

// An unlisted code gives an empty view, and status_text then falls back to the phrase the server
// sent.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

namespace {

bool is_loopback_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// What one transfer collects while curl runs.
struct Transfer {
    CURL* curl = nullptr;
    bool fails_on_status = false;  // a download: a status outside 200-299 ends it before the body
    const BodySink* sink = nullptr;
    const PieceCallback* on_piece = nullptr;
    // Body bytes accepted per hop; received counts what has reached the sink and is reset on each
    // redirect, so it never exceeds limit.
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    std::string reason;
    // Content-Length of the current response, kept only when it is plain digits, and cleared when
    // a new status line arrives.
    std::optional<std::uint64_t> total;
    // Set by on_body when it stops the transfer, so transfer_body can report the real cause
    // instead of curl's write error.
    bool status_failed = false;
    bool too_large = false;
    std::optional<Error> sink_error;
};

// curl calls this once per header line, status line included, with the line end attached;
// returning any count other than the line's length makes curl abort.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    return guarded_value<std::size_t>("http download header", 0, [&]() -> std::size_t {
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response (an interim answer came first): only its own headers count.
            transfer->total.reset();
            // The reason follows the second space: in "HTTP/1.1 404 Not Found\r\n" the code ends
            // at index 12, and trim leaves "Not Found". A line without a reason leaves it empty.
            auto code_end = line.find(' ', line.find(' ') + 1);
            transfer->reason = code_end == std::string_view::npos ? std::string() : trim(line.substr(code_end + 1));
            return line.size();
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = trim(line.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (name == "content-length") {
                std::string value = trim(line.substr(colon + 1));
                // Only 1 to 19 digits are accepted; any 19-digit number fits in 64 bits, so
                // std::stoull cannot throw. A signed value or a list leaves the total unknown.
                bool plain = !value.empty() && value.size() <= 19 &&
                             std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
                transfer->total = plain ? std::optional<std::uint64_t>(std::stoull(value)) : std::nullopt;
            }
        }
        return line.size();
    });
}

// Returning anything other than length makes curl end the transfer with a write error, which is
// how the limit, status and sink checks stop it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    return guarded_value<std::size_t>("http download", 0, [&]() -> std::size_t {
        std::size_t length = size * count;
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        // The body of a redirect is not the resource.
        if (status >= 300 && status <= 399)
            return length;
        // A download never passes an error page to the sink.
        if (transfer->fails_on_status && (status < 200 || status > 299)) {
            transfer->status_failed = true;
            return 0;
        }
        // Refused as soon as it is known to be too large: announced, or grown.
        if ((transfer->total && *transfer->total > transfer->limit) || length > transfer->limit - transfer->received) {
            transfer->too_large = true;
            return 0;
        }
        transfer->received += length;
        if (auto taken = (*transfer->sink)(std::string_view(data, length)); !taken) {
            transfer->sink_error = std::move(taken).error();
            return 0;
        }
        // Progress reporting is optional twice: the pointer is null for http_get, and the function
        // it points to may be empty.
        if (transfer->on_piece && *transfer->on_piece)
            (*transfer->on_piece)(length, transfer->total);
        return length;
    });
}

}  // namespace

Result<void> check_address(std::string_view url, bool allow_loopback_http) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return fail(fmt::format("\"{}\" is not a valid address", url));
    char* raw_scheme = nullptr;
    char* raw_host = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0);
    std::unique_ptr<char, CurlText> scheme(raw_scheme);
    curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0);
    std::unique_ptr<char, CurlText> host(raw_host);
    std::string_view scheme_text = scheme ? scheme.get() : "";
    if (scheme_text == "https")
        return {};
    if (scheme_text == "http" && allow_loopback_http && host && is_loopback_host(host.get()))
        return {};
    return fail(fmt::format("the address {} is not https", url));
}

// The standard phrase wins over the sent one: 404 with "Nope" gives "404 Not Found", 499 with
// "Custom" gives "499 Custom", and 499 with no phrase gives "499".
std::string status_text(long status, std::string_view reason_sent) {
    std::string_view reason = reason_phrase(status);
    if (reason.empty())
        reason = reason_sent;
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

namespace {

// With fails_on_status, a final status outside 200-299 becomes an http_status error prefixed by
// status_error. Without it, any status is returned, and the body field is left empty for the
// caller to fill.
Result<HttpResponse> transfer_body(std::string_view url, const HttpSettings& settings, std::string_view accept,
                                   std::uint64_t limit, const BodySink& sink, const PieceCallback* on_piece,
                                   bool fails_on_status, std::string_view status_error) {
    TRY(check_address(url, settings.allow_loopback_http));
    if (!curl_ready())
        return fail("libcurl could not be initialised");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail("libcurl could not create a request");

    Transfer transfer;
    transfer.curl = curl.get();
    transfer.fails_on_status = fails_on_status;
    transfer.sink = &sink;
    transfer.on_piece = on_piece;
    transfer.limit = limit;

    std::string address(url);
    std::string accept_header = fmt::format("Accept: {}", accept);
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, accept_header.c_str()));
    // The same protocol list is set for the first request and for redirects, matching what
    // check_address accepts.
    const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
    char error[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate's name to match the host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
        // With a custom CA file the default certificate folder is cleared, so verification uses
        // only that file.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // A proxy from the environment never sits between us and a loopback server.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // No overall limit (packages are large), but a slow or dead connection ends.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes_per_second);
    // curl aborts a transfer that stays below the byte rate for this many seconds; the duration's
    // count is passed as those seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    // Redirects are followed here, so that each address is checked before
    // anything connects to it.
    for (int redirects = 0;; ++redirects) {
        CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        // Only a successful transfer with a 3xx code and a resolvable Location is followed; a 3xx
        // answer without one falls through to the status checks below.
        if (code == CURLE_OK && status >= 300 && status <= 399 && next) {
            if (redirects == kMaxRedirects)
                return fail(fmt::format("the request to {} was redirected too often", url));
            // The handle keeps its options; only the byte count restarts, because the next status
            // line already resets reason and total.
            address = next;
            TRY(check_address(address, settings.allow_loopback_http));
            transfer.received = 0;
            curl_easy_setopt(h, CURLOPT_URL, address.c_str());
            continue;
        }
        bool status_ok = status >= 200 && status <= 299;
        // status_failed covers a download stopped mid-body; the second test catches a non-2xx
        // answer with no body, where on_body never ran.
        if (transfer.status_failed || (fails_on_status && code == CURLE_OK && !status_ok))
            return std::unexpected(
                Error(ErrorKind::http_status, fmt::format("{}{}", status_error, status_text(status, transfer.reason)),
                      status));
        if (transfer.too_large)
            return fail(fmt::format("the answer from {} is larger than the limit of {} bytes", address, limit));
        if (transfer.sink_error)
            return std::unexpected(std::move(*transfer.sink_error));
        // The flags are checked first because each of them also ends curl with a write error,
        // whose text would hide the real cause.
        if (code != CURLE_OK)
            return fail(fmt::format("the request to {} failed: {}", address, error[0] ? error : curl_easy_strerror(code)));
        return HttpResponse{status, std::move(transfer.reason), {}};
    }
}

}  // namespace

// Collects the body in memory up to limit bytes and never fails on status: a 404 comes back as a
// response for the caller to judge.
Result<HttpResponse> http_get(std::string_view url, const HttpSettings& settings, std::string_view accept,
                              std::uint64_t limit) {
    std::string body;
    BodySink into_memory = [&body](std::string_view piece) -> Result<void> {
        body.append(piece);
        return {};
    };
    auto response = TRY(transfer_body(url, settings, accept, limit, into_memory, nullptr, false, {}));
    response.body = std::move(body);
    return response;
}

// Streams the body to sink and reports each piece, with the announced total if there is one, to
// on_piece.
Result<HttpResponse> http_download(std::string_view url, const HttpSettings& settings, std::string_view accept,
                                   std::uint64_t limit, const BodySink& sink, const PieceCallback& on_piece,
                                   std::string_view status_error) {
    return transfer_body(url, settings, accept, limit, sink, &on_piece, true, status_error);
}

}  // namespace odb::platform
