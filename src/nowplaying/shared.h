#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/channel.h"
#include "core/shared.h"
#include "ha/messages.h"
#include "nowplaying/acoustid.h"
#include "nowplaying/audio_meter.h"
#include "nowplaying/now_playing_state.h"

namespace odb::nowplaying {

// A started detection run as its stop slot holds it: the stop signal, and
// whether the run has not ended yet (true from its start on, also while
// it waits for Discord).
struct NowPlayingStopSlot {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> running;
};

// The state of the music detection and the audio meter: what the
// interface polls, the running loop's stop signal, the number of the
// latest run (the one that may write the state), and the meter's flag
// (true meaning "stop"; a lone atomic read by the meter thread) with the
// meters it reaches. `ha_commands` is the link's sender, set by the
// composition (none: nothing is published); `acoustid` where lookups go.
struct NowPlayingShared {
    SharedHandle<NowPlayingState> now_playing = make_shared_handle<NowPlayingState>();
    SharedHandle<std::optional<NowPlayingStopSlot>> now_playing_stop =
        make_shared_handle<std::optional<NowPlayingStopSlot>>();
    std::shared_ptr<std::atomic<std::uint64_t>> latest_run = std::make_shared<std::atomic<std::uint64_t>>(0);
    SharedHandle<Sender<ha::HaCommand>> ha_commands;
    // Whether the last now_playing payload sent to Home Assistant said "playing".
    std::shared_ptr<std::atomic<bool>> told_playing = std::make_shared<std::atomic<bool>>(false);
    AcoustIdService acoustid = AcoustIdService::from_build();
    std::shared_ptr<std::atomic<bool>> audio_meter_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AudioMeters> audio_meters = std::make_shared<AudioMeters>(audio_meter_stop);
};

}  // namespace odb::nowplaying
