#include "nowplaying/commands.h"

namespace odb::nowplaying {

// The music detection's commands are added here as they are built; a name
// not registered is unknown to the router.
void register_now_playing_commands(app::CommandRegistry&, NowPlayingShared&) {}

}  // namespace odb::nowplaying
