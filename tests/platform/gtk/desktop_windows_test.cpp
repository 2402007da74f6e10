// The windows the program opens on its own (the countdown before a power
// action, the toasts), with their real pages, on desktops with a real window
// manager (openbox, metacity, xfwm4) and on one without: what the user sees
// and clicks.
#include <algorithm>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_test_support.h"
#include "ha/toast_layout.h"
// After the shell's headers: X11's macros (ButtonPress, None) clash with their names.
#include <gdk/gdkx.h>
#include "x_desktop.h"
#include "x_top_windows.h"

namespace odb::platform {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_in_page;

struct Call {
    std::string command;
    nlohmann::json arguments;
};

// The GTK shell with the embedded interface, answering what the countdown
// and toast pages ask; under the window manager given.
class DesktopWindows {
public:
    explicit DesktopWindows(test::WindowManagerKind window_manager) : window_manager_(window_manager) {
        EXPECT_TRUE(window_manager_.running()) << window_manager_.output();
        auto created = testing::make_test_shell();
        EXPECT_TRUE(created) << created.error().full_text();
        if (!created)
            return;
        shell = std::move(*created);
        shell->set_command_handler([this](Invocation call) {
            if (call.command == "get_system_accent_color") {
                call.resolve(R"("#3584e4")");
                return true;
            }
            if (call.command != "cancel_action" && call.command != "confirm_action" &&
                call.command != "report_toast_size")
                return false;
            {
                std::scoped_lock lock(mutex_);
                calls_.push_back({call.command, nlohmann::json::parse(call.arguments)});
            }
            call.resolve("null");
            return true;
        });
    }
    ~DesktopWindows() { shell.reset(); }

    std::optional<Call> call(const std::string& command) {
        std::scoped_lock lock(mutex_);
        for (const auto& seen : calls_)
            if (seen.command == command)
                return seen;
        return std::nullopt;
    }

    unsigned long x_window(const std::string& label) {
        GtkWindow* window = shell->native_window(label);
        GdkWindow* native = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        return native ? gdk_x11_window_get_xid(native) : 0;
    }

    std::unique_ptr<GtkShell> shell;

private:
    test::WindowManager window_manager_;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// A button of the page: its box in the page's pixels, found by its text.
struct Box {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Box&) const = default;
};

struct CountdownPage {
    Box execute;
    Box cancel;
    int width = 0;  // the page's viewport
    int height = 0;
    bool operator==(const CountdownPage&) const = default;
};

std::optional<CountdownPage> read_countdown_page(WebKitWebView* view) {
    auto read = run_in_page(view, R"(
        const buttons = [...document.querySelectorAll('button')];
        const box = (text) => {
          const button = buttons.find((b) => b.textContent.trim() === text);
          if (!button) return null;
          const r = button.getBoundingClientRect();
          return [r.left, r.top, r.width, r.height];
        };
        const execute = box('Execute Now');
        const cancel = box('Cancel');
        if (!execute || !cancel) return null;
        return {execute, cancel, width: innerWidth, height: innerHeight};)");
    if (!read.ok || read.json == "null")
        return std::nullopt;
    auto page = nlohmann::json::parse(read.json);
    auto box = [](const nlohmann::json& b) { return Box{b[0], b[1], b[2], b[3]}; };
    return CountdownPage{box(page["execute"]), box(page["cancel"]), page["width"], page["height"]};
}

bool inside(const Box& box, const CountdownPage& page) {
    return box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 && box.left + box.width <= page.width &&
           box.top + box.height <= page.height;
}

struct CountdownCase {
    test::WindowManagerKind window_manager;
    const char* button;
    const char* command;
};

void PrintTo(const CountdownCase& tried, std::ostream* out) {
    *out << test::name_of(tried.window_manager) << ", " << tried.button;
}

class CountdownWindowTest : public ::testing::TestWithParam<CountdownCase> {};

// The countdown is the one window that guards a shutdown: it must cover the
// monitor over every other window, and its buttons must be there to click,
// whether a window manager runs (which grants full screen only to a window
// it may size to the monitor) or none does (nobody sizes it but us).
TEST_P(CountdownWindowTest, CoversTheMonitorOverOtherWindowsAndItsButtonsAnswerAClick) {
    const CountdownCase& tried = GetParam();
    DesktopWindows desktop(tried.window_manager);
    ASSERT_TRUE(desktop.shell);
    auto& shell = *desktop.shell;

    WindowOptions other;
    other.label = "other";
    other.url = "/stream";
    other.title = "Other";
    other.inner_size = LogicalSize{800, 600};
    ASSERT_TRUE(shell.create_window(other));
    ASSERT_TRUE(shell.create_window(ha::countdown_window_options("lock", 600)));
    WebKitWebView* view = shell.web_view("countdown");
    ASSERT_NE(view, nullptr);

    // The card slides in: its buttons are where they stay once two looks agree.
    std::optional<CountdownPage> page;
    ASSERT_TRUE(pump_until(
        [&] {
            auto first = read_countdown_page(view);
            if (!first)
                return false;
            pump_until([] { return false; }, 300ms);  // the loop runs meanwhile
            page = read_countdown_page(view);
            return page && *page == *first;
        },
        120s));

    const auto [screen_width, screen_height] = test::screen_size();
    const unsigned long countdown = desktop.x_window("countdown");
    std::optional<test::WindowPlace> place;
    auto covers_the_screen = [&] {
        place = test::window_place(countdown);
        return place && place->viewable && place->x == 0 && place->y == 0 && place->width == screen_width &&
               place->height == screen_height;
    };
    EXPECT_TRUE(pump_until(covers_the_screen, 60s))
        << (place ? ::testing::PrintToString(std::vector{place->x, place->y, place->width, place->height}) : "gone");
    if (tried.window_manager != test::WindowManagerKind::none) {
        ASSERT_TRUE(place);
        EXPECT_TRUE(place->has_state("_NET_WM_STATE_FULLSCREEN")) << ::testing::PrintToString(place->net_wm_state);
        EXPECT_TRUE(place->has_state("_NET_WM_STATE_ABOVE")) << ::testing::PrintToString(place->net_wm_state);
    }
    // Bottom first; the window manager's own windows may be anywhere.
    auto stacking = [](unsigned long window) {
        auto on_screen = test::viewable_top_windows();
        auto found = std::ranges::find(on_screen, test::top_level_of(window), &test::TopWindow::id);
        return found == on_screen.end() ? -1 : static_cast<int>(found - on_screen.begin());
    };
    EXPECT_GT(stacking(countdown), stacking(desktop.x_window("other"))) << "the countdown is over the other window";

    ASSERT_TRUE(page);
    EXPECT_EQ(page->width, screen_width);
    EXPECT_EQ(page->height, screen_height);
    ASSERT_TRUE(inside(page->execute, *page)) << "Execute Now is in view";
    ASSERT_TRUE(inside(page->cancel, *page)) << "Cancel is in view";

    const Box& target = std::string(tried.button) == "Cancel" ? page->cancel : page->execute;
    ASSERT_TRUE(place);
    test::click_at(place->x + static_cast<int>(target.left + target.width / 2),
                   place->y + static_cast<int>(target.top + target.height / 2));
    ASSERT_TRUE(pump_until([&] { return desktop.call(tried.command).has_value(); }, 60s)) << tried.button;
    EXPECT_EQ(desktop.call(tried.command)->arguments, nlohmann::json({{"action", "lock"}}));
    EXPECT_TRUE(pump_until([&] { return !shell.has_window("countdown"); }, 60s)) << "the page closes its window";
}

std::vector<CountdownCase> countdown_cases() {
    std::vector<CountdownCase> cases;
    for (auto window_manager : {test::WindowManagerKind::none, test::WindowManagerKind::openbox})
        for (auto [button, command] : {std::pair{"Cancel", "cancel_action"}, std::pair{"Execute Now", "confirm_action"}})
            cases.push_back({window_manager, button, command});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Desktops, CountdownWindowTest, ::testing::ValuesIn(countdown_cases()),
                         [](const ::testing::TestParamInfo<CountdownCase>& info) {
                             std::string name = test::name_of(info.param.window_manager);
                             name += std::string(info.param.button) == "Cancel" ? "Cancel" : "ExecuteNow";
                             return name;
                         });

// A toast without a picture of its own shows the program's icon, which the
// program serves at the address the page asks for.
TEST(ToastWindowTest, AToastWithoutAPictureShowsTheProgramsIcon) {
    DesktopWindows desktop(test::WindowManagerKind::none);
    ASSERT_TRUE(desktop.shell);
    ASSERT_TRUE(desktop.shell->create_window(
        ha::toast_window_options("toast_0", ha::toast_page_address("Door", "Someone is there", std::nullopt))));
    WebKitWebView* view = desktop.shell->web_view("toast_0");
    ASSERT_NE(view, nullptr);
    testing::ScriptResult picture;
    EXPECT_TRUE(pump_until(
        [&] {
            picture = run_in_page(view, R"(
                const image = document.querySelector('img');
                if (!image || !image.complete || !image.naturalWidth) return null;
                return {address: new URL(image.src).pathname, width: image.naturalWidth, height: image.naturalHeight};)");
            return picture.ok && picture.json != "null";
        },
        60s))
        << run_in_page(view, "return document.body.innerHTML;").json;
    ASSERT_TRUE(picture.ok) << picture.json;
    EXPECT_EQ(nlohmann::json::parse(picture.json),
              nlohmann::json({{"address", "/icons/128x128.png"}, {"width", 128}, {"height", 128}}));
}

}  // namespace
}  // namespace odb::platform
