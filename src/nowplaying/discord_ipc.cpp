#include "nowplaying/discord_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/os_error.h"
#include "nowplaying/discord_frames.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib::discord";

bool write_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string compact(const OrderedJson& value) {
    return json_text::write(value, json_text::Layout::compact, json_text::BadText::replace).value_or("{}");
}

}  // namespace

std::vector<std::filesystem::path> discord_socket_candidates() {
    std::vector<std::filesystem::path> folders;
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            folders.emplace_back(value);
    }
    folders.emplace_back("/tmp");
    std::vector<std::filesystem::path> candidates;
    for (const auto& folder : folders)
        for (const char* sandbox : {"", "snap.discord", "app/com.discordapp.Discord"})
            for (int index = 0; index < 10; ++index)
                candidates.push_back((*sandbox ? folder / sandbox : folder) / fmt::format("discord-ipc-{}", index));
    return candidates;
}

DiscordIpcClient::DiscordIpcClient(std::uint64_t app_id, Handlers handlers)
    : app_id_(app_id), handlers_(std::move(handlers)) {}

DiscordIpcClient::~DiscordIpcClient() {
    if (thread_.joinable()) {
        thread_.request_stop();
        char byte = 1;
        (void)!::write(wake_write_.get(), &byte, 1);
        thread_.join();
    }
}

Result<void> DiscordIpcClient::start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(call_error("pipe2", errno));
    wake_read_ = FileDescriptor(ends[0]);
    wake_write_ = FileDescriptor(ends[1]);
    try {
        thread_ = std::jthread([this](std::stop_token stop) { guarded("Discord RPC", [&] { run(stop); }); });
    } catch (const std::system_error& e) {
        return fail(fmt::format("Failed to start the Discord connection: {}", e.what()));
    }
    return {};
}

FileDescriptor DiscordIpcClient::connect_socket(const std::filesystem::path& path, std::stop_token stop) {
    const auto& text = path.native();
    sockaddr_un address{};
    if (text.size() >= sizeof(address.sun_path))
        return FileDescriptor();
    // Non-blocking: a listener whose queue is full (anyone may make one in
    // /tmp) would hold a blocking connect for good.
    FileDescriptor socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd)
        return FileDescriptor();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
    auto left = [&] {
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    while (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINTR)
            continue;
        // A full queue refuses at once; room may come within the bound.
        if (errno != EAGAIN || left().count() <= 0 || !pause(stop, std::min(kConnectRetry, left())))
            return FileDescriptor();
    }
    int flags = ::fcntl(socket_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return FileDescriptor();
    // A write never hangs on a peer that stopped reading.
    timeval limit{static_cast<time_t>(kReplyWait.count()), 0};
    ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return socket_fd;
}

bool DiscordIpcClient::pause(std::stop_token stop, std::chrono::milliseconds length) {
    pollfd wake{wake_read_.get(), POLLIN, 0};
    if (stop.stop_requested())
        return false;
    (void)::poll(&wake, 1, static_cast<int>(length.count()));
    return !stop.stop_requested();
}

void DiscordIpcClient::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        for (const auto& path : discord_socket_candidates()) {
            if (stop.stop_requested())
                return;
            if (auto socket = connect_socket(path, stop)) {
                serve_connection(std::move(socket), stop);
                break;
            }
        }
        if (!pause(stop, kReconnectPause))
            break;
    }
}

void DiscordIpcClient::serve_connection(FileDescriptor socket, std::stop_token stop) {
    auto hello = compact(OrderedJson{{"v", 1}, {"client_id", std::to_string(app_id_)}});
    if (!write_all(socket.get(), encode_discord_frame(DiscordOpcode::handshake, hello)))
        return;
    {
        std::lock_guard lock(mutex_);
        socket_ = socket.get();
    }
    DiscordFrameReader reader;
    char buffer[4096];
    bool open = true;
    while (open && !stop.stop_requested()) {
        pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        ssize_t got = ::recv(socket.get(), buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reader.append(std::string_view(buffer, static_cast<std::size_t>(got)));
        while (open) {
            auto frame = reader.next();
            if (!frame) {
                log::warn(kTarget, "Discord RPC: {}", frame.error().message());
                open = false;
            } else if (!*frame) {
                break;
            } else if ((*frame)->opcode == DiscordOpcode::close) {
                if (handlers_.on_error)
                    handlers_.on_error();
                open = false;
            } else {
                handle_frame(socket.get(), **frame);
            }
        }
    }
    disconnect();
}

void DiscordIpcClient::handle_frame(int socket, const DiscordFrame& frame) {
    if (frame.opcode == DiscordOpcode::ping) {
        std::lock_guard lock(mutex_);
        (void)write_all(socket, encode_discord_frame(DiscordOpcode::pong, frame.payload));
        return;
    }
    if (frame.opcode != DiscordOpcode::frame)
        return;
    auto message = read_discord_message(frame.payload);
    if (!message)
        return;
    if (message->nonce) {
        std::lock_guard lock(mutex_);
        auto waiting = pending_.find(*message->nonce);
        if (waiting != pending_.end()) {
            if (message->event == "ERROR")
                waiting->second = Result<void>(fail(message->error_message.empty() ? "Discord refused the request"
                                                                                  : message->error_message));
            else
                waiting->second = Result<void>();
            answered_.notify_all();
        }
        return;
    }
    if (message->event == "READY" && handlers_.on_ready)
        handlers_.on_ready();
    else if (message->event == "ERROR" && handlers_.on_error)
        handlers_.on_error();
}

void DiscordIpcClient::disconnect() {
    std::lock_guard lock(mutex_);
    socket_ = -1;
    for (auto& [nonce, answer] : pending_)
        if (!answer)
            answer = Result<void>(fail("the connection to Discord was lost"));
    answered_.notify_all();
}

Result<void> DiscordIpcClient::request(const std::string& command, OrderedJson args) {
    std::unique_lock lock(mutex_);
    if (socket_ < 0)
        return fail("not connected to Discord");
    auto nonce = std::to_string(++next_nonce_);
    auto payload = compact(OrderedJson{{"cmd", command}, {"args", std::move(args)}, {"nonce", nonce}});
    if (!write_all(socket_, encode_discord_frame(DiscordOpcode::frame, payload)))
        return fail("Discord did not take the request");
    pending_[nonce];
    bool answered = answered_.wait_for(lock, kReplyWait, [&] { return pending_[nonce].has_value(); });
    auto answer = std::move(pending_[nonce]);
    pending_.erase(nonce);
    if (!answered)
        return fail(fmt::format("Discord did not answer within {} s", kReplyWait.count()));
    return std::move(*answer);
}

}  // namespace odb::nowplaying
