#pragma once

#include <string>
#include <string_view>

#include "app/application.h"
#include "core/error.h"
#include "platform/shell.h"

namespace odb::vcam {

inline constexpr char kStreamWindowLabel[] = "stream";

// "/stream?url=" and the address percent-encoded (empty without one).
std::string stream_page_address(std::string_view stream_url);

// The window "stream" on that page: 800 x 600 (at least 400 x 300),
// resizable, without decorations (the page draws its own title bar), transparent.
platform::WindowOptions stream_window_options(std::string_view stream_url);

// show_stream_window: brings the open window to the front, or opens one on
// the stream_url of config.toml's camera section.
Result<void> show_stream_window(app::Application& app);

// close_stream_window: a close request, as the user's close, when the window is open.
Result<void> close_stream_window(app::Application& app);

}  // namespace odb::vcam
