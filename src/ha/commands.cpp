#include "ha/commands.h"

namespace odb::ha {

// The link's commands are added here as they are built; a name not
// registered is unknown to the router.
void register_ha_commands(app::CommandRegistry&, HaShared&) {}

}  // namespace odb::ha
