// A stand-in for go2rtc, which is no Debian package. Started as
// `go2rtc -config PATH`, it appends "pid N" and one "arg X" line per argument
// to $ODB_RELAY_RECORD, copies the configuration it read to
// $ODB_RELAY_RECORD.yaml, and listens as go2rtc does with that configuration:
// - the API on the address of api.listen, its paths registered as go2rtc
//   registers them (only those in api.allow_paths when the list is there; a
//   path without a handler falls to the static pages at "/"): "/" answers
//   /stream.html with a page holding $ODB_RELAY_TOKEN, /api/config the
//   configuration, /api/streams the stream's source;
// - the RTSP server on rtsp.listen, on every interface at 8554 when the
//   configuration has none, and not at all when it is "".
// Then it writes "serving", or "busy" when the API's address is taken (it
// runs on without it, as go2rtc does), and serves until it is killed. With
// $ODB_RELAY_EXIT set it writes "exiting" and exits with that code at once;
// with $ODB_RELAY_CHILD set it first starts a child in its process group,
// which waits to be killed, and writes "child N".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

void record(const std::string& line) {
    const char* path = std::getenv("ODB_RELAY_RECORD");
    if (!path)
        return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// The lines of one top-level section ("api:") up to the next one.
std::vector<std::string> section(const std::string& config, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(config);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == name + ":";
            continue;
        }
        if (inside)
            lines.push_back(line);
    }
    return lines;
}

std::string unquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

// The value of "  key: value" in a section; none when the key is absent.
std::optional<std::string> value_of(const std::vector<std::string>& lines, const std::string& key) {
    const std::string prefix = "  " + key + ":";
    for (const auto& line : lines)
        if (line.starts_with(prefix)) {
            auto value = line.substr(prefix.size());
            value.erase(0, value.find_first_not_of(' '));
            return unquoted(value);
        }
    return std::nullopt;
}

// The items of "  key:" followed by "    - item" lines; none when absent.
std::optional<std::vector<std::string>> list_of(const std::vector<std::string>& lines, const std::string& key) {
    auto at = std::find(lines.begin(), lines.end(), "  " + key + ":");
    if (at == lines.end())
        return std::nullopt;
    std::vector<std::string> items;
    for (++at; at != lines.end() && at->starts_with("    - "); ++at)
        items.push_back(unquoted(at->substr(6)));
    return items;
}

// Listens on "host:port" (an empty host: every interface); -1 when it cannot.
int listen_on(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = address.substr(0, colon);
    int port = std::atoi(address.c_str() + colon + 1);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As Go's listeners: a relay started after a killed one gets the port
    // while the old connections linger.
    int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host.empty() || host == "0.0.0.0")
        socket_address.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, host.c_str(), &socket_address.sin_addr) != 1)
        return -1;
    if (port <= 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0 ||
        ::listen(listener, 16) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

std::string http_answer(int status, const std::string& type, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
    record("pid " + std::to_string(::getpid()));
    std::string config_path;
    for (int i = 1; i < argc; ++i) {
        record(std::string("arg ") + argv[i]);
        if (std::string(argv[i]) == "-config" && i + 1 < argc)
            config_path = argv[i + 1];
    }
    if (const char* code = std::getenv("ODB_RELAY_EXIT")) {
        record("exiting");
        return std::atoi(code);
    }
    if (std::getenv("ODB_RELAY_CHILD")) {
        pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        record("child " + std::to_string(child));
    }
    std::stringstream read;
    read << std::ifstream(config_path).rdbuf();
    const std::string config = read.str();
    if (const char* path = std::getenv("ODB_RELAY_RECORD"))
        std::ofstream(std::string(path) + ".yaml") << config;

    auto api = section(config, "api");
    auto allowed = list_of(api, "allow_paths");
    auto registered = [&](const std::string& pattern) {
        return !allowed || std::find(allowed->begin(), allowed->end(), pattern) != allowed->end();
    };
    auto rtsp_address = value_of(section(config, "rtsp"), "listen").value_or(":8554");
    int rtsp = rtsp_address.empty() ? -1 : listen_on(rtsp_address);
    int listener = listen_on(value_of(api, "listen").value_or(":1984"));
    if (listener < 0) {
        record("busy");
        for (;;)
            ::pause();
    }
    record("serving");

    const char* token = std::getenv("ODB_RELAY_TOKEN");
    const std::string page = std::string("<p>stand-in relay ") + (token ? token : "") + "</p>";
    std::string source = value_of(section(config, "streams"), "camera").value_or("");
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {rtsp, POLLIN, 0}};
        if (::poll(fds, rtsp >= 0 ? 2 : 1, -1) <= 0)
            continue;
        if (rtsp >= 0 && fds[1].revents) {
            int client = ::accept(rtsp, nullptr, nullptr);
            if (client >= 0)
                ::close(client);
        }
        if (!fds[0].revents)
            continue;
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        char request[4096];
        auto got = ::read(client, request, sizeof request);
        std::string line(request, got > 0 ? static_cast<std::size_t>(got) : 0);
        line = line.substr(0, line.find("\r\n"));
        auto path_start = line.find(' ') + 1;
        std::string path = line.substr(path_start, line.find_first_of(" ?", path_start) - path_start);
        std::string answer;
        if (path == "/api/config" && registered("/api/config"))
            answer = http_answer(200, "application/yaml", config);
        else if (path == "/api/streams" && registered("/api/streams"))
            answer = http_answer(200, "application/json", "{\"camera\":{\"producers\":[{\"url\":\"" + source + "\"}]}}");
        else if (path == "/stream.html" && registered("/"))
            answer = http_answer(200, "text/html", page);
        else
            answer = http_answer(404, "text/plain", "404 page not found\n");
        (void)::write(client, answer.data(), answer.size());
        ::close(client);
    }
}
