/*
 * Reads the desktop's accent colour from the desktop portal's Settings interface on the session
 * bus, and falls back to the GTK theme's selection colour when the portal gives none.
 * watch_accent_color starts an asynchronous connection, on_connected subscribes to SettingChanged
 * and then calls ReadOne, and both answers arrive through the main loop into one shared
 * PortalAccent. read_accent_color only reads that state, so until the first answer comes (or when
 * there is no bus) it gets an error and the theme decides. Colours come out as 32-bit values built
 * by pack.
 */
#include "platform/accent_color.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/guarded.h"
#include "platform/glib/main_thread.h"
#include "platform/gtk/gobject_ptr.h"

namespace odb::platform {
namespace {

// Milliseconds the ReadOne call may wait before on_read gets a timeout error.
constexpr int portal_timeout_ms = 2000;

std::uint32_t pack(double red, double green, double blue) {
    auto byte = [](double channel) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(channel, 0.0, 1.0) * 255.0));
    };
    // Each channel is clamped to 0..1 and rounded to a byte. The top byte is 0xFF, blue is in bits
    // 16–23, green in 8–15 and red in the lowest byte. Red 1.0, green 0.5 and blue 0 give 255, 128
    // (lround of 127.5) and 0, so 0xFF0080FF.
    return 0xFF000000u | (byte(blue) << 16) | (byte(green) << 8) | byte(red);
}

// The session bus address, without GDBus's fallback of launching a bus of
// its own (dbus-launch would leave a daemon behind).
std::optional<std::string> session_bus_address() {
    // An empty variable counts as unset, the same as a missing one.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code error;
        const auto socket = std::filesystem::path(runtime) / "bus";
        // A filesystem error while checking is held in `error` and counts as no socket.
        if (std::filesystem::exists(socket, error))
            return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// The portal's value of accent-color: an (ddd) triple, wrapped in one
// variant or more depending on the portal's version.
std::expected<std::uint32_t, std::string> accent_from_variant(GVariant* value) {
    // Takes a reference of its own, so each unwrapping step can drop the previous layer while the
    // caller's reference stays untouched. A variant holding a variant holding the triple is
    // unwrapped twice.
    GVariant* boxed = value ? g_variant_ref(value) : nullptr;
    while (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        boxed = inner;
    }
    // A null input, or a value of any other type, ends here with an error.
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
    auto in_range = [](double channel) { return channel >= 0.0 && channel <= 1.0; };
    if (!in_range(red) || !in_range(green) || !in_range(blue))
        return std::unexpected("appearance portal: no accent colour is set");
    return pack(red, green, blue);
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// What the portal said last; written by the main loop's D-Bus callbacks.
struct PortalAccent {
    // Guards `value` only, which the main loop writes and read_accent_color reads from any thread.
    std::mutex mutex;
    std::expected<std::uint32_t, std::string> value = std::unexpected("appearance portal: no answer yet");
    GDBusConnection* connection = nullptr;  // kept for the signal subscription
    // Set by the first watch_accent_color call, which makes every later call return at once.
    bool watching = false;

    void set(std::expected<std::uint32_t, std::string> read) {
        std::lock_guard lock(mutex);
        value = std::move(read);
    }
    std::expected<std::uint32_t, std::string> get() {
        std::lock_guard lock(mutex);
        return value;
    }
};

PortalAccent& portal_accent() {
    // Created on first use and never deleted, so no static destructor runs for it while callbacks
    // may still reach it.
    static auto* state = new PortalAccent();
    return *state;
}

std::string error_text(GError* error, std::string_view fallback) {
    // Takes ownership of `error` and frees it; a null error yields `fallback`.
    std::string text = error ? error->message : std::string(fallback);
    g_clear_error(&error);
    return text;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
    guarded("accent colour change", [&] {
        const char* name_space = nullptr;
        const char* key = nullptr;
        GVariant* value = nullptr;
        // The signal carries (namespace, key, value). The two strings point into `parameters`, and
        // `value` is a new reference that is released below. Other appearance keys leave the state
        // alone.
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (std::string_view(name_space) == kAppearance && std::string_view(key) == "accent-color")
            portal_accent().set(accent_from_variant(value));
        g_variant_unref(value);
    });
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    guarded("accent colour read", [&] {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            // A change signal that came meanwhile is newer than this failure.
            auto& state = portal_accent();
            std::lock_guard lock(state.mutex);
            if (!state.value)
                state.value = std::unexpected(fmt::format("appearance portal: {}", error_text(error, "no reply")));
            else
                g_clear_error(&error);
            return;
        }
        GVariant* boxed = nullptr;
        // The call fixed the reply type as (v), so `boxed` is the setting's value.
        // accent_from_variant takes its own reference, so this one is released after it.
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        portal_accent().set(accent_from_variant(boxed));
        if (boxed)
            g_variant_unref(boxed);
    });
}

void on_connected(GObject*, GAsyncResult* result, gpointer) {
    guarded("accent colour connection", [&] {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        auto& state = portal_accent();
        if (!connection) {
            state.set(std::unexpected(fmt::format("session bus: {}", error_text(error, "cannot connect"))));
            return;
        }
        state.connection = connection;
        // Subscribed before the read, so no change falls between the two.
        g_dbus_connection_signal_subscribe(connection, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                           kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr,
                                           nullptr);
        // Runs asynchronously; on_read gets the answer or, after portal_timeout_ms, an error.
        g_dbus_connection_call(connection, kPortalName, kPortalPath, kSettingsInterface, "ReadOne",
                               g_variant_new("(ss)", kAppearance, "accent-color"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, portal_timeout_ms, nullptr, on_read, nullptr);
    });
}

std::expected<std::uint32_t, AccentColorError> read_from_theme(const std::string& portal_failure) {
    // Reading the GDK display pointer off the main thread touches no GTK
    // state; everything else happens on the main thread.
    if (!gdk_display_get_default()) {
        return std::unexpected(AccentColorError{
            AccentColorError::Kind::no_source,
            fmt::format("no accent colour source: {}, and no display for a GTK theme", portal_failure)});
    }
    // The rest runs on the main thread through run_on_main, and its result becomes this function's
    // result.
    return glib::run_on_main([&]() -> std::expected<std::uint32_t, AccentColorError> {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) {
            return std::unexpected(AccentColorError{
                AccentColorError::Kind::no_source,
                fmt::format("no accent colour source: {}, and no screen for a GTK theme", portal_failure)});
        }
        // A new style context whose path is a single GtkWindow, so the screen's theme resolves
        // named colours as it would for a top-level window.
        auto context = gtk::GObjectPtr<GtkStyleContext>::adopt(gtk_style_context_new());
        GtkWidgetPath* path = gtk_widget_path_new();
        gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
        gtk_style_context_set_path(context.get(), path);
        gtk_widget_path_unref(path);
        gtk_style_context_set_screen(context.get(), screen);
        GdkRGBA color{};
        // A theme without this named colour is reported as unreadable rather than no_source.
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

void watch_accent_color() {
    auto& state = portal_accent();
    if (state.watching)
        return;
    state.watching = true;
    auto address = session_bus_address();
    if (!address) {
        state.set(std::unexpected("no session bus"));
        return;
    }
    // Authenticates as a client and registers on the bus as a message-bus connection. The result
    // reaches on_connected, and until then the state keeps its no-answer error.
    g_dbus_connection_new_for_address(address->c_str(),
                                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, on_connected, nullptr);
}

std::expected<std::uint32_t, AccentColorError> read_accent_color() {
    auto portal = portal_accent().get();
    if (portal)
        return *portal;
    // Any portal value wins, even one that came from a later change signal. Otherwise the theme is
    // tried, and the portal's error text is carried into the theme's error message.
    return read_from_theme(portal.error());
}

}  // namespace odb::platform
