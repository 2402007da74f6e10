#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/shared.h"
#include "nowplaying/audio_meter.h"
#include "nowplaying/now_playing_state.h"

namespace odb::nowplaying {

// The state of the music detection and the audio meter: what the
// interface polls, the running loop's stop signal, and the meter's flag
// (true meaning "stop"; a lone atomic read by the meter thread) with the
// meters it reaches.
struct NowPlayingShared {
    SharedHandle<NowPlayingState> now_playing = make_shared_handle<NowPlayingState>();
    SharedHandle<std::optional<std::stop_source>> now_playing_stop = make_shared_handle<std::optional<std::stop_source>>();
    std::shared_ptr<std::atomic<bool>> audio_meter_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AudioMeters> audio_meters = std::make_shared<AudioMeters>(audio_meter_stop);
};

}  // namespace odb::nowplaying
