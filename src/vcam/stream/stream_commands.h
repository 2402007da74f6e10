#pragma once

#include "app/command_registry.h"
#include "vcam/shared.h"
#include "vcam/stream/players.h"

namespace odb::vcam {

// The stream window, the go2rtc relay (kept in shared.go2rtc_process) and
// the external players, looked for in `player_folders` after PATH.
void register_stream_commands(app::CommandRegistry& registry, VcamShared& shared,
                              PlayerFolders player_folders = PlayerFolders::standard());

}  // namespace odb::vcam
