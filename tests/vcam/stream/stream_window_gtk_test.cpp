// The stream window in the GTK shell on a private X server: the window the
// command builds, the page it loads, and its close as a close request.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "core/log.h"
#include "gtk_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_home.h"
#include "vcam/stream/stream_commands.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

using testing::pump_until;

platform::UiAsset page(std::string_view) { return {"<!doctype html><title>stream page</title>", "text/html"}; }

class StreamWindowGtkTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        auto created = testing::make_test_shell({}, platform::GtkShellOptions{page});
        ASSERT_TRUE(created) << created.error().full_text();
        shell_ = std::move(*created);
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        register_stream_commands(registry_, shared_, PlayerFolders{});
    }
    void TearDown() override {
        app_.reset();
        shell_.reset();
    }

    // On the main thread, as the front then runs the window work at once.
    std::string call(const std::string& name) {
        auto reply = registry_.find(name)->body(*app_, app::Arguments("{}", name));
        return reply ? *reply : "error: " + reply.error().message();
    }

    Runtime runtime_{2};
    std::unique_ptr<platform::GtkShell> shell_;
    VcamShared shared_;
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
};

TEST_F(StreamWindowGtkTest, OpensTheStreamPageUndecoratedAndClosesByRequest) {
    testing::write_file(temp_home_.work() / "config.toml", "[camera]\nstream_url = \"rtsp://192.0.2.7/live 1\"\n");
    std::vector<platform::WindowEventKind> events;
    shell_->on_window_event("stream",
                            [&](const std::string&, platform::WindowEvent& event) { events.push_back(event.kind); });

    ASSERT_EQ(call("show_stream_window"), "null");
    GtkWindow* window = shell_->native_window("stream");
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Camera Stream");
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_window_get_resizable(window));
    EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(window))) << "a transparent window";
    WebKitWebView* view = shell_->web_view("stream");
    ASSERT_NE(view, nullptr);
    GdkRGBA background{};
    webkit_web_view_get_background_color(view, &background);
    EXPECT_EQ(background.alpha, 0.0) << "a transparent page background";
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "orvanta://app/stream?url=rtsp%3A%2F%2F192.0.2.7%2Flive%201");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    EXPECT_EQ(shell_->inner_size("stream"), (platform::PhysicalSize{800, 600}));

    // Shown again, it is the same window.
    ASSERT_EQ(call("show_stream_window"), "null");
    EXPECT_EQ(shell_->native_window("stream"), window);

    ASSERT_EQ(call("close_stream_window"), "null");
    ASSERT_TRUE(pump_until([&] { return !shell_->has_window("stream"); }));
    auto requested = std::ranges::find(events, platform::WindowEventKind::close_requested);
    auto destroyed = std::ranges::find(events, platform::WindowEventKind::destroyed);
    EXPECT_NE(requested, events.end()) << "closed as the user's close is, with a request first";
    EXPECT_LT(requested, destroyed);
}

TEST_F(StreamWindowGtkTest, TheLoginOfTheStreamAddressIsInNoLogLine) {
    testing::write_file(temp_home_.work() / "config.toml",
                        "[camera]\nstream_url = \"rtsp://admin:hunter2@192.0.2.7/live\"\n");
    const auto logs = temp_home_.root() / "stream-logs";
    log::init(logs);
    log::ScopedCapture capture;
    ASSERT_EQ(call("show_stream_window"), "null");
    WebKitWebView* view = shell_->web_view("stream");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(capture->contains(log::Level::debug, "gtk_shell",
                                  "Window stream created at orvanta://app/stream?url=rtsp%3A%2F%2F***%40192.0.2.7%2Flive"));
    ASSERT_EQ(call("close_stream_window"), "null");
    ASSERT_TRUE(pump_until([&] { return !shell_->has_window("stream"); }));
    for (const auto& record : capture->records())
        EXPECT_EQ(record.text.find("hunter2"), std::string::npos) << record.text;
    EXPECT_EQ(testing::read_file(logs / "orvanta-desk-bridge.log").find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace odb::vcam
