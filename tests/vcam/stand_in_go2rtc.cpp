// A stand-in for go2rtc, which is no Debian package: started as
// `go2rtc -config PATH`, it appends "pid N", one "arg X" line per argument
// and then "serving" or "busy" to $ODB_RELAY_RECORD, and answers every HTTP
// request on the api listener its configuration names with a page holding
// $ODB_RELAY_TOKEN, until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void record(const std::string& line) {
    const char* path = std::getenv("ODB_RELAY_RECORD");
    if (!path)
        return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// The port of the first `listen: "127.0.0.1:PORT"` after "api:".
int api_port(const std::string& config) {
    auto api = config.find("\napi:\n");
    if (api == std::string::npos)
        return -1;
    const std::string marker = "listen: \"127.0.0.1:";
    auto listen = config.find(marker, api);
    if (listen == std::string::npos)
        return -1;
    return std::atoi(config.c_str() + listen + marker.size());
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
    std::stringstream config;
    config << std::ifstream(config_path).rdbuf();
    int port = api_port(config.str());

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // As Go's listeners: a relay started after a killed one gets the port
    // while the old connections linger.
    int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port <= 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        record("busy");
        for (;;)
            ::pause();
    }
    record("serving");
    const char* token = std::getenv("ODB_RELAY_TOKEN");
    const std::string body = std::string("<p>stand-in relay ") + (token ? token : "") + "</p>";
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        char request[4096];
        (void)::read(client, request, sizeof request);
        (void)::write(client, answer.data(), answer.size());
        ::close(client);
    }
}
