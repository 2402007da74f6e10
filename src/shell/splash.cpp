/*
 * Builds and opens the splash window. splash_url turns the splash page's path into a
 * percent-encoded file URL. splash_size converts the primary monitor's physical size into logical
 * pixels. create_splash_window puts the two together, falling back to 1920x1080 and logging the
 * caller's warning when no usable monitor is reported. A failure to resolve the resource folder or
 * to create the window is returned as an error, not logged here.
 */
#include "shell/splash.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr platform::LogicalSize kDefaultSplashSize{1920, 1080};

// Letters, digits, the slash, ':', '@' and the other listed marks pass through; everything else is
// percent-encoded, including space, '%', '#', '?' and each byte of a multi-byte UTF-8 character.
bool is_url_path_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/:!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string splash_url(std::string_view path_text) {
    constexpr std::string_view verbatim_prefix = "\\\\?\\";
    if (path_text.starts_with(verbatim_prefix))
        path_text.remove_prefix(verbatim_prefix.size());
    std::string path(path_text);
    std::replace(path.begin(), path.end(), '\\', '/');
    // An absolute Linux path brings its own leading slash.
    std::string_view rest = path;
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    std::string url = "file:///";
    for (unsigned char c : rest) {
        if (is_url_path_character(c))
            url += static_cast<char>(c);
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

std::optional<platform::LogicalSize> splash_size(const std::optional<platform::Monitor>& monitor) {
    // A zero or negative scale would give a division by zero or a negative size, so it counts as
    // no monitor. Example: 3840x2160 at scale 2 gives 1920x1080.
    if (!monitor || monitor->scale_factor <= 0)
        return std::nullopt;
    return platform::LogicalSize{monitor->size.width / monitor->scale_factor,
                                 monitor->size.height / monitor->scale_factor};
}

Result<void> create_splash_window(app::Application& app, std::string_view missing_monitor_warning) {
    auto resources = app.shell().resource_dir();
    if (!resources)
        return fail(fmt::format("Failed to resolve splash path: {}", resources.error().message()));
    auto url = splash_url((*resources / "assets" / "splash.html").string());
    log::info(kTarget, "Loading splash from: {}", url);

    auto size = splash_size(app.shell().primary_monitor());
    if (!size) {
        log::warn(kTarget, "{}", missing_monitor_warning);
        size = kDefaultSplashSize;
    }

    platform::WindowOptions options;
    options.label = "splash";
    options.url = url;
    options.title = "Loading...";
    options.inner_size = *size;
    options.position = platform::LogicalPosition{0, 0};
    options.decorations = false;
    options.shadow = false;
    options.resizable = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    // Lets clicks fall through to the windows beneath, since this window stays on top of them.
    options.click_through = true;
    if (auto created = app.shell().create_window(options); !created)
        return fail(fmt::format("Failed to create splash window: {}", created.error().message()));
    return {};
}

}  // namespace odb::shell
