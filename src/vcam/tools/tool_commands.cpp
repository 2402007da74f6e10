/*
 * Registers the ensure_dependencies command, which downloads both tools and reports each one's
 * outcome as a boolean in a JSON object, logging the reason for any failure.
 */
#include "vcam/tools/tool_commands.h"

#include <fmt/format.h>

#include "core/log.h"

namespace odb::vcam {

void register_tool_commands(app::CommandRegistry& registry, ToolSources sources) {
    // Blocking: a download may take minutes and must not hold a worker.
    registry.add("ensure_dependencies", app::Dispatch::blocking,
                 [sources = std::move(sources)](app::Application& app, const app::Arguments&) -> Result<std::string> {
                     auto [ffmpeg, go2rtc] = download_dependencies(app, sources);
                     if (!ffmpeg)
                         log::error("app_lib", "Failed to ensure ffmpeg: {}", ffmpeg.error().message());
                     if (!go2rtc)
                         log::error("app_lib", "Failed to ensure go2rtc: {}", go2rtc.error().message());
                     // Doubled braces are literal braces in fmt, and booleans print as true or
                     // false, giving for example {"ffmpeg":true,"go2rtc":false}.
                     return fmt::format(R"({{"ffmpeg":{},"go2rtc":{}}})", ffmpeg.has_value(), go2rtc.has_value());
                 });
}

}  // namespace odb::vcam
