#pragma once

#include "app/command_registry.h"
#include "vcam/tools/tool_download.h"

namespace odb::vcam {

// ensure_dependencies: FFmpeg and go2rtc into the tools folder from `sources`.
void register_tool_commands(app::CommandRegistry& registry, ToolSources sources);

}  // namespace odb::vcam
