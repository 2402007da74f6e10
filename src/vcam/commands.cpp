#include "vcam/commands.h"

namespace odb::vcam {

// The camera commands are added here as they are built; a name not
// registered is unknown to the router.
void register_vcam_commands(app::CommandRegistry&, VcamShared&) {}

}  // namespace odb::vcam
