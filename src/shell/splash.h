#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/shell.h"
#include "app/application.h"

namespace odb::shell {

// The file URL of the splash page: a Windows verbatim prefix (\\?\) is
// dropped, backslashes become slashes, and the path is percent-encoded
// into "file:///...".
std::string splash_url(std::string_view path_text);

// The primary monitor's size in logical pixels; none without a monitor.
std::optional<platform::LogicalSize> splash_size(const std::optional<platform::Monitor>& monitor);

// Opens the splash window over the primary monitor, click-through. Logs the
// URL and, without a monitor, `missing_monitor_warning`.
Result<void> create_splash_window(app::Application& app, std::string_view missing_monitor_warning);

}  // namespace odb::shell
