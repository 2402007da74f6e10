#pragma once

#include "app/command_registry.h"
#include "nowplaying/shared.h"

namespace odb::nowplaying {

// Adds the now-playing, audio-device and audio-meter commands with the
// state they work on.
void register_now_playing_commands(app::CommandRegistry& registry, NowPlayingShared& shared);

}  // namespace odb::nowplaying
