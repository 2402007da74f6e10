#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_descriptor.h"

namespace odb::testing {

// How a reply marks the end of its body.
enum class BodyFraming {
    content_length,  // a Content-Length header
    close,           // no length at all: the body ends when the connection closes
    chunked,         // Transfer-Encoding: chunked
};

// What one route answers.
struct HttpReply {
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status ("Not Found")
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    BodyFraming framing = BodyFraming::content_length;
    // The body is written in pieces of this size, each sent on its own (one
    // chunk each when chunked); 0 writes it at once.
    std::size_t piece_size = 0;
    // A pause before each piece after the first: a server that trickles.
    std::chrono::milliseconds piece_pause{0};

    static HttpReply text(std::string body, std::string content_type = "text/plain");
};

// A request as it arrived.
struct HttpRequestSeen {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of this name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// A loopback HTTP/1.1 server on its own threads, for tests: routes by exact
// path, one request per connection (every reply closes it), and every request
// recorded. With `https` it serves TLS with a self-signed certificate made at
// start by the openssl tool, which clients trust through certificate_file().
class HttpServer {
public:
    enum class Scheme { http, https };
    using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

    // The names the certificate is made out to, as openssl's subjectAltName
    // value: a client reaching 127.0.0.1 trusts only these by default.
    static constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

    explicit HttpServer(Scheme scheme = Scheme::http, std::string certificate_names = kLoopbackNames);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Whether it listens; error() says why not.
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    Scheme scheme() const { return scheme_; }
    // "http://127.0.0.1:{port}{path}" (https for a TLS server).
    std::string url(std::string_view path = "/") const;
    // The server's certificate (PEM); empty for plain HTTP.
    const std::filesystem::path& certificate_file() const { return certificate_file_; }

    // Answers `path` (without query); a later route for the same path replaces it.
    void route(const std::string& path, HttpReply reply);
    void route(const std::string& path, Handler handler);
    void remove_route(const std::string& path);
    // Answers every path without a route (404 "Not Found" until set).
    void fallback(Handler handler);

    std::vector<HttpRequestSeen> requests() const;
    std::size_t request_count(std::string_view path) const;
    // Waits until at least `count` requests for `path` have arrived.
    bool wait_for_requests(std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Tls;
    void accept_loop();
    void serve(int fd);
    HttpReply answer(const HttpRequestSeen& request);

    Scheme scheme_;
    bool started_ = false;
    std::string error_;
    int port_ = 0;
    FileDescriptor listen_fd_;
    FileDescriptor wake_read_;  // written once to end the accept loop
    FileDescriptor wake_write_;
    std::filesystem::path folder_;
    std::filesystem::path certificate_file_;
    std::unique_ptr<Tls> tls_;

    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    std::map<std::string, Handler, std::less<>> routes_;
    Handler fallback_;
    std::vector<HttpRequestSeen> requests_;
    std::map<int, std::unique_ptr<std::thread>> connections_;  // by socket
    std::vector<std::unique_ptr<std::thread>> finished_;
    bool stopping_ = false;
    std::unique_ptr<std::thread> accept_thread_;
};

}  // namespace odb::testing
