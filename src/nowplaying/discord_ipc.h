#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"
#include "core/json.h"
#include "nowplaying/discord_frames.h"

namespace odb::nowplaying {

// Where a Discord client listens: discord-ipc-0..9 in the runtime folder,
// then in $TMPDIR and /tmp, each also inside the snap and flatpak folders.
std::vector<std::filesystem::path> discord_socket_candidates();

// A connection to the local Discord client for one application id, kept on
// a thread of its own: it connects to the first socket that takes the
// connection within kConnectWait, says hello, reports READY and ERROR
// events, and connects again after a loss. Destroying it ends and joins the
// thread, whatever it waits on.
class DiscordIpcClient {
public:
    struct Handlers {
        std::function<void()> on_ready;
        std::function<void()> on_error;
    };
    static constexpr auto kReplyWait = std::chrono::seconds(2);
    static constexpr auto kReconnectPause = std::chrono::seconds(2);
    // How long one socket may take to take the connection before the next is tried.
    static constexpr auto kConnectWait = std::chrono::seconds(1);
    static constexpr auto kConnectRetry = std::chrono::milliseconds(50);

    DiscordIpcClient(std::uint64_t app_id, Handlers handlers);
    ~DiscordIpcClient();
    DiscordIpcClient(const DiscordIpcClient&) = delete;
    DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

    // Starts the connection thread; fails only when no thread can be made.
    Result<void> start();

    // Sends a command with these arguments and waits up to kReplyWait for
    // Discord's answer; an ERROR answer fails with its message.
    Result<void> request(const std::string& command, OrderedJson args);

private:
    void run(std::stop_token stop);
    FileDescriptor connect_socket(const std::filesystem::path& path, std::stop_token stop);
    void serve_connection(FileDescriptor socket, std::stop_token stop);
    bool pause(std::stop_token stop, std::chrono::milliseconds length);
    void handle_frame(int socket, const DiscordFrame& frame);
    void disconnect();

    std::uint64_t app_id_;
    Handlers handlers_;
    FileDescriptor wake_read_;
    FileDescriptor wake_write_;

    std::mutex mutex_;
    std::condition_variable answered_;
    int socket_ = -1;  // the connected socket while serve_connection owns it
    std::uint64_t next_nonce_ = 0;
    std::map<std::string, std::optional<Result<void>>> pending_;
    std::jthread thread_;
};

}  // namespace odb::nowplaying
