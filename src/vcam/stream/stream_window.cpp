/*
 * Opens, raises and closes the single stream window, labelled stream, whose page is /stream with
 * the configured camera address as its query. Errors from focus, show and close are reported
 * through on_stream_window only while the window still exists, so a window that another call
 * closed in between is not a failure.
 */
#include "vcam/stream/stream_window.h"

#include <fmt/format.h>

#include "config/config.h"
#include "core/log.h"
#include "core/percent_encoding.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";

// A window another call closed meanwhile is absent, which is no error.
Result<void> on_stream_window(app::Application& app, Result<void> result, std::string_view failure_text) {
    // The failure text must hold one {}, which is filled with the shell's error message.
    if (!result && app.shell().has_window(kStreamWindowLabel))
        return fail(fmt::format(fmt::runtime(failure_text), result.error().message()));
    return {};
}

}  // namespace

std::string stream_page_address(std::string_view stream_url) { return "/stream?url=" + percent_encode(stream_url); }

platform::WindowOptions stream_window_options(std::string_view stream_url) {
    platform::WindowOptions options;
    options.label = kStreamWindowLabel;
    options.url = stream_page_address(stream_url);
    options.title = "Camera Stream";
    options.inner_size = platform::LogicalSize{800, 600};
    options.min_size = platform::LogicalSize{400, 300};
    options.resizable = true;
    // The page draws its own title bar.
    options.decorations = false;
    options.transparent = true;
    return options;
}

Result<void> show_stream_window(app::Application& app) {
    log::info(kTarget, "Opening stream window");
    auto& shell = app.shell();
    if (shell.has_window(kStreamWindowLabel)) {
        // It keeps the page it was opened with.
        log::info(kTarget, "Stream window already exists, bringing to front");
        // Focus comes before show, and a failed focus returns before show is tried.
        TRY(on_stream_window(app, shell.focus_window(kStreamWindowLabel), "Failed to focus stream window: {}"));
        TRY(on_stream_window(app, shell.show_window(kStreamWindowLabel), "Failed to show stream window: {}"));
        return {};
    }
    // The configuration is read afresh each time a window is created, so a changed stream_url
    // shows on the next open.
    auto config = config::load_config();
    if (!config)
        return fail(fmt::format("Failed to load config: {}", config.error().message()));
    // Without a stream_url, the page gets /stream?url= with an empty value.
    auto options = stream_window_options(config->camera.stream_url.value_or(""));
    if (auto created = shell.create_window(options); !created)
        return fail(fmt::format("Failed to create stream window: {}", created.error().message()));
    // A failed focus leaves the new window open.
    TRY(on_stream_window(app, shell.focus_window(kStreamWindowLabel), "Failed to focus window: {}"));
    return {};
}

Result<void> close_stream_window(app::Application& app) {
    log::info(kTarget, "Closing stream window");
    auto& shell = app.shell();
    // When no window is open there is nothing to close, and no error is returned.
    if (!shell.has_window(kStreamWindowLabel))
        return {};
    return on_stream_window(app, shell.request_close(kStreamWindowLabel), "Failed to close stream window: {}");
}

}  // namespace odb::vcam
