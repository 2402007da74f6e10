#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "nowplaying/discord_ipc.h"

namespace odb::nowplaying {

// The identified track as the user's Discord activity, best effort: no call
// fails, and nothing reaches Discord until it has said it is ready. One per
// detection run; destroying it closes its connection and ends its thread.
class DiscordRpc {
public:
    explicit DiscordRpc(std::uint64_t app_id) : app_id_(app_id) {}

    // Connects (once) and waits up to 50 x 100 ms for Discord to be ready.
    void start();
    void set_activity(const std::string& track, const std::string& artist);
    void clear_activity();

    bool ready() const { return ready_->load(); }
    std::uint64_t app_id() const { return app_id_; }

private:
    std::uint64_t app_id_;
    std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex client_mutex_;
    std::unique_ptr<DiscordIpcClient> client_;
};

// SET_ACTIVITY's arguments for a track: our pid, the title as details, the
// artist as state, and the "music" picture.
OrderedJson build_activity(const std::string& track, const std::string& artist);

// A Discord application id: an optional "+" and decimal digits, at most
// 2^64 - 1.
std::optional<std::uint64_t> parse_discord_app_id(std::string_view text);

}  // namespace odb::nowplaying
