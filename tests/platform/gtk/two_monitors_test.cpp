// Toasts on a desktop of two monitors whose primary is not at the screen's
// origin (the one on the right), under each window manager: they stack on
// the primary monitor, and identical toasts are equally wide.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "gtk_test_support.h"
#include "ha/toasts.h"
// After the shell's headers: X11's macros (ButtonPress, None) clash with their names.
#include <gdk/gdkx.h>
#include "x_desktop.h"
#include "x_display.h"
#include "x_top_windows.h"

namespace odb::platform {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

[[maybe_unused]] const bool two_monitors = test::use_two_monitors();

class TwoMonitorsTest : public ::testing::TestWithParam<test::WindowManagerKind> {};

TEST_P(TwoMonitorsTest, ToastsStackOnThePrimaryMonitorAndIdenticalOnesAreEquallyWide) {
    test::WindowManager window_manager(GetParam());
    ASSERT_TRUE(window_manager.running()) << window_manager.output();
    auto created = testing::make_test_shell();
    ASSERT_TRUE(created) << created.error().full_text();
    auto& shell = **created;
    Runtime runtime(1);
    ha::ToastBook book{make_shared_handle<std::uint32_t>(0u), make_shared_handle<std::vector<std::string>>(),
                       make_shared_handle<ha::ToastTurns>()};
    const ha::ToastContext toasts{shell, runtime, book, {600s, 600s}};
    // The toast page's size report, answered as the program does.
    shell.set_command_handler([&](Invocation call) {
        if (call.command == "get_system_accent_color") {
            call.resolve(R"("#3584e4")");
            return true;
        }
        if (call.command != "report_toast_size")
            return false;
        auto arguments = nlohmann::json::parse(call.arguments);
        auto shown = ha::report_toast_size(toasts, arguments["windowLabel"], arguments["width"], arguments["height"]);
        shown ? call.resolve("null") : call.reject(shown.error().message());
        return true;
    });
    auto primary = shell.primary_monitor();
    ASSERT_TRUE(primary);
    ASSERT_EQ(primary->position.x, test::kMonitorWidth) << "the primary monitor is the one on the right";

    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(ha::create_toast_window(toasts, "Front door", "Someone rang the bell", std::nullopt));
    std::vector<test::WindowPlace> seen;
    auto x_window = [&](const std::string& label) {
        GtkWindow* window = shell.native_window(label);
        GdkWindow* native = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        return native ? gdk_x11_window_get_xid(native) : 0ul;
    };
    // Each where the program put it: once placed, a toast stays.
    ASSERT_TRUE(pump_until(
        [&] {
            seen.clear();
            for (const char* label : {"toast_0", "toast_1"})
                if (auto place = test::window_place(x_window(label)); place && place->viewable)
                    seen.push_back(*place);
            return seen.size() == 2 && std::ranges::all_of(seen, [](const test::WindowPlace& toast) {
                       return toast.x + toast.width == 2 * test::kMonitorWidth - 20;
                   });
        },
        60s))
        << ::testing::PrintToString(seen.empty() ? std::vector<int>{} : std::vector{seen[0].x, seen[0].y, seen[0].width});
    std::ranges::sort(seen, {}, [](const test::WindowPlace& toast) { return -toast.y; });
    EXPECT_EQ(seen[0].y + seen[0].height, test::kMonitorHeight - 10) << "the lowest slot is at the primary's bottom";
    EXPECT_EQ(seen[1].y + seen[1].height, seen[0].y - 12);
    for (const auto& toast : seen)
        EXPECT_GE(toast.x, test::kMonitorWidth) << "on the primary monitor";
    EXPECT_EQ(seen[0].width, seen[1].width) << "the same text, the same width";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, TwoMonitorsTest, ::testing::ValuesIn(test::every_window_manager),
                         [](const auto& info) { return test::name_of(info.param); });

}  // namespace
}  // namespace odb::platform
