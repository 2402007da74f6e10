#include "platform/accent_color.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/glib/main_thread.h"
#include "platform/gtk/gobject_ptr.h"

namespace odb::platform {
namespace {

constexpr int portal_timeout_ms = 500;

std::uint32_t pack(double red, double green, double blue) {
    auto byte = [](double channel) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(channel, 0.0, 1.0) * 255.0));
    };
    return 0xFF000000u | (byte(blue) << 16) | (byte(green) << 8) | byte(red);
}

// The session bus address, without GDBus's fallback of launching a bus of
// its own (dbus-launch would leave a daemon behind).
std::optional<std::string> session_bus_address() {
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code error;
        const auto socket = std::filesystem::path(runtime) / "bus";
        if (std::filesystem::exists(socket, error))
            return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

std::expected<std::uint32_t, std::string> read_from_portal() {
    auto address = session_bus_address();
    if (!address)
        return std::unexpected("no session bus");
    GError* error = nullptr;
    auto connection = gtk::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection) {
        std::string text = error ? error->message : "cannot connect";
        g_clear_error(&error);
        return std::unexpected(fmt::format("session bus: {}", text));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "accent-color"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, portal_timeout_ms, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "no reply";
        g_clear_error(&error);
        return std::unexpected(fmt::format("appearance portal: {}", text));
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    // Some portal versions wrap the value once more.
    while (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        boxed = inner;
    }
    if (!boxed || !g_variant_is_of_type(boxed, G_VARIANT_TYPE("(ddd)"))) {
        if (boxed)
            g_variant_unref(boxed);
        return std::unexpected("appearance portal: the accent colour is not an RGB triple");
    }
    double red = -1;
    double green = -1;
    double blue = -1;
    g_variant_get(boxed, "(ddd)", &red, &green, &blue);
    g_variant_unref(boxed);
    // Values outside 0..1 mean the desktop has no accent colour set.
    auto in_range = [](double value) { return value >= 0.0 && value <= 1.0; };
    if (!in_range(red) || !in_range(green) || !in_range(blue))
        return std::unexpected("appearance portal: no accent colour is set");
    return pack(red, green, blue);
}

std::expected<std::uint32_t, AccentColorError> read_from_theme(const std::string& portal_failure) {
    // Reading the GDK display pointer off the main thread touches no GTK
    // state; everything else happens on the main thread.
    if (!gdk_display_get_default()) {
        return std::unexpected(AccentColorError{
            AccentColorError::Kind::no_source,
            fmt::format("no accent colour source: {}, and no display for a GTK theme", portal_failure)});
    }
    return glib::run_on_main([&]() -> std::expected<std::uint32_t, AccentColorError> {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) {
            return std::unexpected(AccentColorError{
                AccentColorError::Kind::no_source,
                fmt::format("no accent colour source: {}, and no screen for a GTK theme", portal_failure)});
        }
        auto context = gtk::GObjectPtr<GtkStyleContext>::adopt(gtk_style_context_new());
        GtkWidgetPath* path = gtk_widget_path_new();
        gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
        gtk_style_context_set_path(context.get(), path);
        gtk_widget_path_unref(path);
        gtk_style_context_set_screen(context.get(), screen);
        GdkRGBA color{};
        if (!gtk_style_context_lookup_color(context.get(), "theme_selected_bg_color", &color)) {
            return std::unexpected(AccentColorError{
                AccentColorError::Kind::unreadable,
                fmt::format("no accent colour source: {}, and the GTK theme defines no theme_selected_bg_color",
                            portal_failure)});
        }
        return pack(color.red, color.green, color.blue);
    });
}

}  // namespace

std::expected<std::uint32_t, AccentColorError> read_accent_color() {
    auto portal = read_from_portal();
    if (portal)
        return *portal;
    return read_from_theme(portal.error());
}

}  // namespace odb::platform
