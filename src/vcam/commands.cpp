#include "vcam/commands.h"

#include "vcam/cameras/camera_support.h"
#include "vcam/placeholders/placeholder_commands.h"
#include "vcam/scenes/scene_commands.h"
#include "vcam/stream/stream_commands.h"
#include "vcam/tools/tool_commands.h"

namespace odb::vcam {

// The camera commands are added here as they are built; a name not
// registered is unknown to the router.
void register_vcam_commands(app::CommandRegistry& registry, VcamShared& shared) {
    // Answered where the call arrives: a short question to the PipeWire
    // server, which cannot fail (any problem is the unsupported reply).
    registry.add("check_virtualcam_support_cmd", app::Dispatch::direct,
                 [](app::Application&, const app::Arguments&) -> Result<std::string> {
                     return virtualcam_support_json(check_virtualcam_support());
                 });
    register_tool_commands(registry, build_tool_sources());
    register_stream_commands(registry, shared);
    register_scene_commands(registry, shared);
    register_placeholder_commands(registry, shared);
}

}  // namespace odb::vcam
