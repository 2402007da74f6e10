/*
 * Opens a URI with the desktop's default handler through GIO, returning GIO's message, or a fixed
 * text when it gives none, as the error.
 */
#include "platform/open_uri.h"

#include <gio/gio.h>

namespace odb::platform {

Result<void> open_uri_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no application handles this address";
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

}  // namespace odb::platform
