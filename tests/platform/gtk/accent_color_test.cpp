/*
 * Starts a private session bus with a fake desktop settings portal on it, then checks that the
 * accent colour follows that portal. FakePortal launches dbus-daemon, connects to it, serves
 * ReadOne and claims the portal's well-known name. It holds the first ReadOne call open until the
 * test calls answer(), so the test can read the colour while the portal has not answered. It emits
 * SettingChanged signals on request. The test must pump the GLib main loop with pump_until for any
 * reply, signal or name claim to take effect.
 */
#include "platform/accent_color.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gtk_test_support.h"
#include "platform/glib/main_thread.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace odb::platform {
namespace {

using namespace std::chrono_literals;

using testing::pump_until;

// Only the ReadOne method and the SettingChanged signal of the Settings interface; the object at
// the portal path is registered from the first interface parsed out of this text.
constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// A private session bus with a desktop portal of our own on it, whose
// answer to the first read the test gives when it chooses.
class FakePortal {
public:
    // The constructor's steps depend on one another: the daemon must print its address before the
    // connection is made, and the connection must exist before the object and the name are
    // registered on it.
    FakePortal() {
        // The process id in the folder name keeps test processes that run at once from sharing one
        // socket and address file.
        folder_ = std::filesystem::path(g_get_tmp_dir()) / ("odb-portal-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        // The socket file appears when the daemon binds it, before it
        // listens; the address it prints comes once it listens.
        const auto printed = folder_ / "address";
        daemon_ = odb::testing::ChildProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                                              "--address=unix:path=" + (folder_ / "bus").string()},
                                             {}, printed);
        std::string address;
        EXPECT_TRUE(pump_until([&] {
            std::istringstream lines(odb::testing::read_file(printed));
            // A line counts only if more text follows it, so an address that is only partly
            // written is never used.
            for (std::string line; address.empty() && std::getline(lines, line);)
                if (line.starts_with("unix:") && !lines.eof())
                    address = line;
            // The wait also ends if the daemon exits, so a failed start is reported rather than
            // pumping until the timeout.
            return !address.empty() || !daemon_.running();
        }));
        EXPECT_FALSE(address.empty()) << "dbus-daemon ended: " << odb::testing::read_file(printed);
        // The code under test finds the session bus through this variable, so it reaches this
        // private bus and not the user's own.
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);

        GError* error = nullptr;
        // MESSAGE_BUS_CONNECTION makes the connection register with the daemon, which it needs
        // before it can own a name.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        // Static, because the registration keeps the vtable's address for as long as the object is
        // registered; only method calls are handled.
        static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                          &vtable, this, nullptr, &error);
        g_clear_error(&error);
        g_dbus_node_info_unref(node);
        // owned_ is set in the name-acquired callback, which runs on the main loop, so it only
        // becomes true while the next line pumps.
        g_bus_own_name_on_connection(
            connection_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakePortal*>(self)->owned_ = true; },
            nullptr, this, nullptr);
        EXPECT_TRUE(pump_until([&] { return owned_; }));
    }
    // The connection is released before its daemon is stopped, and the folder holding the socket
    // and address file is removed last.
    ~FakePortal() {
        g_object_unref(connection_);
        daemon_.stop();
        std::filesystem::remove_all(folder_);
    }

    // True while a ReadOne call is held without a reply.
    bool asked() const { return pending_ != nullptr; }
    // Replies with the colour as three doubles inside a variant, the "(v)" shape that ReadOne
    // declares, and clears the held call so asked() turns false.
    void answer(double red, double green, double blue) {
        g_dbus_method_invocation_return_value(pending_,
                                              g_variant_new("(v)", g_variant_new("(ddd)", red, green, blue)));
        pending_ = nullptr;
    }
    // The signal has no destination, so it is broadcast to every connection that listens on the
    // bus.
    void change(const char* key, double red, double green, double blue) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", key,
                                                    g_variant_new("(ddd)", red, green, blue)),
                                      nullptr);
    }

private:
    // Each method call is stored unanswered, whatever its name or arguments, and a later call
    // replaces the one held before.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<FakePortal*>(self)->pending_ = invocation;  // answered by the test
    }

    std::filesystem::path folder_;
    odb::testing::ChildProcess daemon_;
    GDBusConnection* connection_ = nullptr;
    GDBusMethodInvocation* pending_ = nullptr;
    bool owned_ = false;
};

TEST(AccentColorTest, FollowsThePortalWithoutEverWaitingForIt) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The main thread is recorded before watching starts, because the watch's portal replies and
    // signals are handled on the GLib main loop that pump_until runs.
    glib::set_main_thread(std::this_thread::get_id());
    FakePortal portal;
    watch_accent_color();
    // The watch sends its ReadOne request without waiting for the reply; the test waits until the
    // portal is holding that request.
    ASSERT_TRUE(pump_until([&] { return portal.asked(); }));

    // The portal has not answered: the theme's colour (Adwaita's #3584e4) at once.
    auto before = read_accent_color();
    ASSERT_TRUE(before) << before.error().message;
    // The colour is packed with alpha in the top byte and red in the lowest: #3584e4 gives 0xFF,
    // then e4, 84, 35.
    EXPECT_EQ(*before, 0xFFE48435u);

    portal.answer(0xd9 / 255.0, 0x7a / 255.0, 0x2d / 255.0);
    // Red 0xd9, green 0x7a and blue 0x2d from the answer pack into 0xFF2D7AD9 in the same order.
    EXPECT_TRUE(pump_until([] { return read_accent_color() == 0xFF2D7AD9u; }));

    // Another setting of the namespace changes nothing; the accent colour does.
    portal.change("color-scheme", 0, 0, 0);
    // Green at full strength, 0 1 0, packs to 0xFF00FF00.
    portal.change("accent-color", 0, 1, 0);
    EXPECT_TRUE(pump_until([] { return read_accent_color() == 0xFF00FF00u; }));
    // "No accent colour" from the portal: the theme's again.
    portal.change("accent-color", -1, -1, -1);
    EXPECT_TRUE(pump_until([] { return read_accent_color() == 0xFFE48435u; }));
}

}  // namespace
}  // namespace odb::platform
