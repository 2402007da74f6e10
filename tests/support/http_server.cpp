#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "support/process.h"

namespace odb::testing {
namespace {

// read_request gives up once more than this many bytes are buffered without the blank line that
// ends a head.
constexpr std::size_t kMaxHead = 64 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Reason phrases for the statuses the tests use; any other status gets "Unknown" unless the reply
// sets its own reason.
std::string_view usual_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

// Strips spaces and tabs from the front and spaces, tabs and carriage returns from the end, e.g. "
// text/plain\r" gives "text/plain"; text made only of blanks gives an empty string.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// One accepted connection, plain or TLS.
class Connection {
public:
    // Takes ownership of the SSL object (null for plain HTTP) but not of the descriptor, which
    // serve closes after draining.
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // A TLS close_notify goes out first; then shutting the write side tells the client the reply
    // is over, which is how a close-framed body ends, while the descriptor stays open for reading.
    ~Connection() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::shutdown(fd_, SHUT_WR);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A plain connection needs no handshake; SSL_accept returns 1 only when the TLS handshake
    // completed.
    bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

    // Up to `size` bytes; 0 at the end or on an error.
    std::size_t read(char* buffer, std::size_t size) {
        if (ssl_) {
            int n = SSL_read(ssl_, buffer, static_cast<int>(size));
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        ssize_t n = ::recv(fd_, buffer, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Loops because SSL_write and send may each take only part of the data; any error or zero-byte
    // write gives false.
    bool write(std::string_view data) {
        while (!data.empty()) {
            std::size_t written = 0;
            if (ssl_) {
                int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (n <= 0)
                    return false;
                written = static_cast<std::size_t>(n);
            } else {
                ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                written = static_cast<std::size_t>(n);
            }
            data.remove_prefix(written);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

// Reads one request; none when the peer closed or sent something unreadable.
std::optional<HttpRequestSeen> read_request(Connection& connection) {
    // Reads until the blank line that ends the head; bytes read beyond it stay in data and begin
    // the body.
    std::string data;
    char buffer[16 * 1024];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead)
            return std::nullopt;
        std::size_t n = connection.read(buffer, sizeof buffer);
        if (n == 0)
            return std::nullopt;
        data.append(buffer, n);
    }
    HttpRequestSeen request;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // A request line needs two spaces: "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1"
    // and path "/a"; with fewer spaces the request counts as unreadable.
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos)
        return std::nullopt;
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    request.path = request.target.substr(0, request.target.find('?'));
    // Each later head line is split at its first colon, with the value trimmed; lines without a
    // colon are skipped, and repeated names are all kept in order.
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    request.body = data.substr(head_end + 4);
    // Without Content-Length the body is whatever arrived with the head. With it, reading goes on
    // until that many bytes are held, and resize drops any surplus, e.g. Content-Length 5 with 8
    // bytes already buffered keeps the first 5.
    if (auto length = request.header("Content-Length")) {
        std::size_t wanted = std::strtoull(length->c_str(), nullptr, 10);
        while (request.body.size() < wanted) {
            std::size_t n = connection.read(buffer, std::min(sizeof buffer, wanted - request.body.size()));
            if (n == 0)
                return std::nullopt;
            request.body.append(buffer, n);
        }
        request.body.resize(wanted);
    }
    return request;
}

bool has_header(const HttpReply& reply, std::string_view name) {
    return std::any_of(reply.headers.begin(), reply.headers.end(),
                       [&](const auto& header) { return equal_ignoring_case(header.first, name); });
}

// Handler headers are written as given. Content-Length is added only for content_length framing
// when the handler did not set one; close framing adds neither, so the body ends when the
// connection closes. A HEAD request gets the head alone.
void write_reply(Connection& connection, const HttpReply& reply, bool head_only) {
    // 1xx, 204 and 304 carry no body and no length.
    bool bodyless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   reply.reason.empty() ? usual_reason(reply.status) : reply.reason);
    for (const auto& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
    if (!bodyless && reply.framing == BodyFraming::content_length && !has_header(reply, "Content-Length"))
        head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (!bodyless && reply.framing == BodyFraming::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    if (!connection.write(head) || bodyless || head_only)
        return;

    std::string_view body = reply.body;
    // With piece_size 0 the whole body is one piece. E.g. a 10-byte body with piece_size 4 goes
    // out as 4, 4 and 2 bytes, or as chunks "4", "4" and "2" when chunked.
    std::size_t piece = reply.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece_size;
    for (bool first = true; !body.empty(); first = false) {
        if (!first && reply.piece_pause.count() > 0)
            std::this_thread::sleep_for(reply.piece_pause);
        std::string_view part = body.substr(0, piece);
        body.remove_prefix(part.size());
        bool ok = reply.framing == BodyFraming::chunked
                      ? connection.write(fmt::format("{:x}\r\n{}\r\n", part.size(), part))
                      : connection.write(part);
        if (!ok)
            return;
    }
    // The zero-size chunk with an empty trailer ends a chunked body.
    if (reply.framing == BodyFraming::chunked)
        connection.write("0\r\n\r\n");
}

}  // namespace

// Owns the server's SSL_CTX; serve makes each connection's SSL object from it.
struct HttpServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() {
        if (context)
            SSL_CTX_free(context);
    }
};

HttpReply HttpReply::text(std::string body, std::string content_type) {
    HttpReply reply;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.body = std::move(body);
    return reply;
}

std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name))
            return value;
    return std::nullopt;
}

// On any failure error_ says why, started_ stays false and no accept thread is started.
HttpServer::HttpServer(Scheme scheme, std::string certificate_names) : scheme_(scheme) {
    // A client that hangs up mid-reply must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);

    if (scheme_ == Scheme::https) {
        // mkdtemp replaces the X's to make a unique folder; it holds the certificate, the key and
        // the openssl log, and the destructor removes it.
        std::string pattern = (std::filesystem::temp_directory_path() / "odb-http-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error_ = "mkdtemp failed";
            return;
        }
        folder_ = pattern;
        certificate_file_ = folder_ / "certificate.pem";
        auto key_file = folder_ / "key.pem";
        // Makes an unencrypted P-256 key and a two-day self-signed certificate whose
        // subjectAltName is certificate_names.
        ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=" + certificate_names, "-keyout", key_file.string(), "-out",
                              certificate_file_.string()},
                             {}, folder_ / "openssl.log");
        if (openssl.wait_for_exit(std::chrono::seconds(30)) != 0) {
            error_ = "openssl could not make a certificate";
            return;
        }
        tls_ = std::make_unique<Tls>();
        tls_->context = SSL_CTX_new(TLS_server_method());
        if (!tls_->context || SSL_CTX_use_certificate_chain_file(tls_->context, certificate_file_.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            error_ = "the TLS context could not load the certificate";
            return;
        }
    }

    listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The accept loop polls the pipe's read end beside the listening socket; one byte written at
    // destruction wakes it.
    int wake[2];
    if (!listen_fd_ || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_.get(), 64) != 0 ||
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake, O_CLOEXEC) != 0) {
        error_ = "could not listen on 127.0.0.1";
        return;
    }
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    port_ = ntohs(address.sin_port);
    fallback_ = [](const HttpRequestSeen&) {
        HttpReply reply = HttpReply::text("not found");
        reply.status = 404;
        return reply;
    };
    accept_thread_ = std::make_unique<std::thread>([this] { accept_loop(); });
    started_ = true;
}

// The order matters. stopping_ is set under the lock, so accept_loop drops any socket it accepts
// after this. Shutting existing sockets makes blocked reads return 0, so each serve can finish.
// The pipe then wakes the accept loop. Only after every serve has left the table are the finished
// threads joined.
HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Unblocks connections still waiting for a request.
        for (const auto& [fd, thread] : connections_)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (wake_write_)
        (void)!::write(wake_write_.get(), "x", 1);
    if (accept_thread_)
        accept_thread_->join();
    {
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [&] { return connections_.empty(); });
    }
    for (auto& thread : finished_)
        thread->join();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string HttpServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme_ == Scheme::https ? "https" : "http", port_, path);
}

void HttpServer::route(const std::string& path, HttpReply reply) {
    // The reply is captured once and returned by value, so every request to the path gets the same
    // reply.
    route(path, [reply = std::move(reply)](const HttpRequestSeen&) { return reply; });
}

void HttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void HttpServer::remove_route(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

void HttpServer::fallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<HttpRequestSeen> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpServer::request_count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto& request) { return request.path == path; }));
}

// Requests are counted as soon as they are recorded, before their replies are written; false when
// the timeout passes first.
bool HttpServer::wait_for_requests(std::string_view path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& request) {
                   return request.path == path;
               })) >= count;
    });
}

// A failed poll, such as one interrupted by a signal, just polls again; a readable wake pipe ends
// the loop even with connections pending.
void HttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        FileDescriptor accepted(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
            continue;
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        int fd = accepted.release();  // serve() closes it
        // The thread is made under the lock, so its entry is in connections_ before serve can look
        // it up at its end.
        connections_[fd] = std::make_unique<std::thread>([this, fd] { serve(fd); });
    }
}

// The handler is copied under the lock and called outside it, so a handler may itself call route
// or requests, and a route replaced meanwhile does not affect this call. A std::exception from the
// handler becomes a 500 reply with its message as the body.
HttpReply HttpServer::answer(const HttpRequestSeen& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(request.path);
        handler = it == routes_.end() ? fallback_ : it->second;
    }
    try {
        return handler(request);
    } catch (const std::exception& e) {
        HttpReply reply = HttpReply::text(e.what());
        reply.status = 500;
        return reply;
    }
}

void HttpServer::serve(int fd) {
    {
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_->context);
            SSL_set_fd(ssl, fd);
        }
        Connection connection(fd, ssl);
        if (connection.handshake()) {
            if (auto request = read_request(connection)) {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*request);
                    answered_.notify_all();
                }
                HttpReply reply = answer(*request);
                write_reply(connection, reply, request->method == "HEAD");
            }
        }
        // Empties OpenSSL's per-thread error queue so that failures from this connection are not
        // left queued.
        ERR_clear_error();
    }
    // Lets the client read what is left before the socket goes.
    char drain[4096];
    // Each wait lasts up to one second; draining stops when poll times out or recv reports the end
    // or an error.
    pollfd wait = {fd, POLLIN, 0};
    while (::poll(&wait, 1, 1000) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    // Closed under the lock: the number must not come back from accept while
    // this connection is still in the table.
    std::lock_guard lock(mutex_);
    auto it = connections_.find(fd);
    // A thread cannot join itself, so its object moves to finished_ for the destructor to join.
    finished_.push_back(std::move(it->second));
    connections_.erase(it);
    ::close(fd);
    answered_.notify_all();
}

}  // namespace odb::testing
