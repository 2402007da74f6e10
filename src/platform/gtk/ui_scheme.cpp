/*
 * Answers the program's custom URI scheme for its web views. Requests to host "app" are served
 * from the AssetSource given at registration. Requests to host "file" serve a local image, but
 * only to the program's own pages and only for known picture extensions. Any other host is
 * refused. register_ui_scheme must run on a web context before its pages load. local_file_address
 * builds the "file" addresses that serve_local_image decodes again.
 */
#include "platform/gtk/ui_scheme.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/gobject_ptr.h"

namespace odb::platform::gtk {
namespace {

constexpr std::string_view log_target = "gtk_shell";

struct ImageType {
    std::string_view extension;
    std::string_view content_type;
};
// Extensions are lower case and have no dot. A path's lowered extension, with its dot, is matched
// against them, so "Pic.JPG" gives ".jpg" and is served as image/jpeg. A file whose extension is
// not listed is refused.
constexpr std::array image_types{
    ImageType{"png", "image/png"},   ImageType{"jpg", "image/jpeg"}, ImageType{"jpeg", "image/jpeg"},
    ImageType{"gif", "image/gif"},   ImageType{"webp", "image/webp"}, ImageType{"bmp", "image/bmp"},
    ImageType{"svg", "image/svg+xml"}, ImageType{"ico", "image/x-icon"},
};

// Completes the request as failed, so the page sees a load error instead of waiting.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A length of -1 means the size is unknown. Every answer has status 200 and no-store; only local
// images pass true and get the CORS header.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, std::string_view content_type,
            bool for_our_pages_only = false) {
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    // The interface is part of the program: a new build must never be served
    // from an old cache.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // A picture drawn on a canvas must leave it exportable (the frame pump
    // encodes it): the pages load it with CORS, and only ours may have it.
    if (for_our_pages_only)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", fmt::format("{}://app", ui_scheme).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A missing or empty path is asked for as "/". The source decides both the bytes and their content
// type.
void serve_interface(WebKitURISchemeRequest* request, const AssetSource& source) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    UiAsset asset = source(path && *path ? path : "/");
    auto stream = GObjectPtr<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr));
    finish(request, stream.get(), static_cast<gint64>(asset.bytes.size()), asset.content_type);
}

// The requesting view's current address must pass is_own_page, so other pages cannot read local
// files. The path is unescaped, which reverses local_file_address, and must be absolute.
void serve_local_image(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* view_address = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!view_address || !is_own_page(view_address)) {
        finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "local files are served to our own pages only");
        return;
    }
    const char* encoded = webkit_uri_scheme_request_get_path(request);
    g_autofree char* path = encoded ? g_uri_unescape_string(encoded, nullptr) : nullptr;
    if (!path || path[0] != '/') {
        finish_with_error(request, G_IO_ERROR_INVALID_ARGUMENT, "not an absolute file path");
        return;
    }
    // For example, "/home/u/Shot.PNG" gives ".PNG", then ".png", which matches. A path with no
    // extension gives "" and is refused.
    std::string extension = std::filesystem::path(path).extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    auto type = std::ranges::find_if(image_types, [&](const ImageType& t) { return "." + std::string(t.extension) == extension; });
    if (type == image_types.end()) {
        finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "only image files are served");
        return;
    }
    auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path));
    GError* error = nullptr;
    auto stream = GObjectPtr<GFileInputStream>::adopt(g_file_read(file.get(), nullptr, &error));
    if (!stream) {
        std::string text = error ? error->message : "cannot read the file";
        g_clear_error(&error);
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, text);
        return;
    }
    // If the size cannot be queried, the length stays -1 and WebKit reads the stream until it
    // ends.
    gint64 length = -1;
    auto info = GObjectPtr<GFileInfo>::adopt(
        g_file_input_stream_query_info(stream.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr));
    if (info)
        length = g_file_info_get_size(info.get());
    finish(request, G_INPUT_STREAM(stream.get()), length, type->content_type, true);
}

// Chooses the handler by host: "<scheme>://app/index.html" goes to the interface and
// "<scheme>://file/tmp/a.png" to the image path. The data pointer is the AssetSource copy owned by
// the context.
void handle_request(WebKitURISchemeRequest* request, gpointer data) {
    // This is set only when the guarded body runs to its end. If the body is cut short, the
    // request is failed below.
    bool answered = false;
    guarded("page request", [&] {
        const auto* source = static_cast<const AssetSource*>(data);
        const char* address = webkit_uri_scheme_request_get_uri(request);
        g_autoptr(GUri) uri = g_uri_parse(address, G_URI_FLAGS_ENCODED, nullptr);
        const char* host = uri ? g_uri_get_host(uri) : nullptr;
        if (host && std::string_view(host) == "app") {
            serve_interface(request, *source);
        } else if (host && std::string_view(host) == "file") {
            serve_local_image(request);
        } else {
            log::debug(log_target, "No such address: {}", log::bounded(address ? address : ""));
            finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such address");
        }
        answered = true;
    });
    // A request left unanswered would keep its page loading for ever.
    if (!answered)
        finish_with_error(request, G_IO_ERROR_FAILED, "the request failed");
}

}  // namespace

// The scheme is marked secure and CORS-enabled on the context's security manager.
void register_ui_scheme(WebKitWebContext* context, AssetSource source) {
    const std::string scheme(ui_scheme);
    // The context owns its copy: WebKit may keep the context, and so call
    // the handler, after the shell is gone.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request, new AssetSource(std::move(source)),
                                           [](gpointer data) { delete static_cast<AssetSource*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Else WebKit refuses CORS requests of this scheme before they reach us.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Everything but '/' is escaped, so "/tmp/a b.png" becomes "<scheme>://file/tmp/a%20b.png".
// serve_local_image unescapes that back to the path.
std::string local_file_address(std::string_view absolute_path) {
    g_autofree char* escaped = g_uri_escape_string(std::string(absolute_path).c_str(), "/", FALSE);
    return fmt::format("{}://file{}", ui_scheme, escaped);
}

}  // namespace odb::platform::gtk
