#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "core/channel.h"
#include "core/shared.h"
#include "ha/messages.h"
#include "nowplaying/acoustid.h"
#include "nowplaying/discord_rpc.h"
#include "nowplaying/now_playing_state.h"

namespace odb::nowplaying {

// Below this a level is quiet (0.002 itself, and NaN, are sound).
inline constexpr float kQuietBelow = 0.002f;
// Quiet levels in a row (about 3 s) that end a stretch of sound.
inline constexpr std::uint32_t kQuietLevelsForSilence = 30;
inline constexpr std::size_t kLevelQueueCapacity = 64;
inline constexpr std::size_t kLogLines = 50;

// Appends "[HH:MM:SS] text" (local time) and keeps the newest 50 lines.
void push_log_line(NowPlayingState& state, std::string text);

// {"active","track","artist","status","log"} in that order.
std::string now_playing_state_json(const NowPlayingState& state);

// The now_playing payloads for Home Assistant, keys in byte order.
std::string idle_payload();
std::string playing_payload(const std::string& track, const std::string& artist);

// Which run may write the shared state: the latest one started. A run that
// a later start has replaced writes nothing more, so an ending old loop
// cannot overwrite the new one's state.
class RunTicket {
public:
    RunTicket(std::shared_ptr<std::atomic<std::uint64_t>> latest, std::uint64_t id)
        : latest_(std::move(latest)), id_(id) {}
    bool current() const { return latest_->load() == id_; }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> latest_;
    std::uint64_t id_;
};

// What one detection run works with.
struct NowPlayingRun {
    config::NowPlayingConfig config;
    SharedHandle<NowPlayingState> state;
    SharedHandle<Sender<ha::HaCommand>> ha_commands;  // none: nothing is published
    std::shared_ptr<DiscordRpc> discord;              // none: no presence
    AcoustIdService acoustid;
    RunTicket ticket;
    // Whether Home Assistant was last told "playing" (by this run or an
    // earlier one); none: not known, taken as not.
    std::shared_ptr<std::atomic<bool>> told_playing{};
};

// The detection loop: listens for sound after silence, records a snippet,
// identifies it, and reports the track to the state, Home Assistant and
// Discord; clears it after sustained silence. Ends on `run_stop` (the stop
// signal) or `program_stop` (the ending: it also cuts a recording and a
// lookup short), or when the level thread ends. Its level thread ends and
// is joined with it. However it ends, Home Assistant, when last told
// "playing", is told "idle" (at the ending, before the link closes, which
// stops after this loop); the state keeps its track.
void run_now_playing(NowPlayingRun run, std::stop_token run_stop, std::stop_token program_stop);

}  // namespace odb::nowplaying
