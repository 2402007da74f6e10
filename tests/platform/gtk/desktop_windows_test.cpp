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

#include "core/runtime.h"
#include "gtk_test_support.h"
#include "ha/toast_layout.h"
#include "ha/toasts.h"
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
// and toast pages ask (a toast's size report as the program does: the toast
// is sized, placed and shown); under the window manager given.
class DesktopWindows {
public:
    explicit DesktopWindows(test::WindowManagerKind window_manager)
        : window_manager_(std::make_unique<test::WindowManager>(window_manager)) {
        EXPECT_TRUE(window_manager_->running()) << window_manager_->output();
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
            auto arguments = nlohmann::json::parse(call.arguments);
            {
                std::scoped_lock lock(mutex_);
                calls_.push_back({call.command, arguments});
            }
            if (call.command == "report_toast_size") {
                auto shown = ha::report_toast_size(toasts(), arguments["windowLabel"], arguments["width"],
                                                   arguments["height"]);
                if (!shown) {
                    call.reject(shown.error().message());
                    return true;
                }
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

    // The user replaces the window manager while the program runs.
    void replace_window_manager(test::WindowManagerKind kind) {
        window_manager_.reset();
        window_manager_ = std::make_unique<test::WindowManager>(kind);
        EXPECT_TRUE(window_manager_->running()) << window_manager_->output();
    }

    // What the program's toasts need; they stay until the test ends.
    ha::ToastContext toasts() { return {*shell, runtime_, book_, {600s, 600s}}; }

    std::unique_ptr<GtkShell> shell;

private:
    std::unique_ptr<test::WindowManager> window_manager_;
    Runtime runtime_{1};
    ha::ToastBook book_{make_shared_handle<std::uint32_t>(0u), make_shared_handle<std::vector<std::string>>(),
                        make_shared_handle<ha::ToastTurns>()};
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

// The card slides in: its buttons are where they stay once two looks agree.
std::optional<CountdownPage> settled_countdown_page(WebKitWebView* view) {
    std::optional<CountdownPage> page;
    const bool settled = pump_until(
        [&] {
            auto first = read_countdown_page(view);
            if (!first)
                return false;
            pump_until([] { return false; }, 300ms);  // the loop runs meanwhile
            page = read_countdown_page(view);
            return page && *page == *first;
        },
        120s);
    return settled ? page : std::nullopt;
}

// The window's place in the stacking of the screen's windows, bottom first;
// -1 when it is not on screen. The window manager's own windows may be
// anywhere.
int stacking_index(unsigned long window) {
    auto on_screen = test::viewable_top_windows();
    auto found = std::ranges::find(on_screen, test::top_level_of(window), &test::TopWindow::id);
    return found == on_screen.end() ? -1 : static_cast<int>(found - on_screen.begin());
}

bool covers_the_screen(const std::optional<test::WindowPlace>& place) {
    const auto [screen_width, screen_height] = test::screen_size();
    return place && place->viewable && place->x == 0 && place->y == 0 && place->width == screen_width &&
           place->height == screen_height;
}

std::string describe(const std::optional<test::WindowPlace>& place) {
    return place ? ::testing::PrintToString(std::vector{place->x, place->y, place->width, place->height}) : "gone";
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

    std::optional<CountdownPage> page = settled_countdown_page(view);
    ASSERT_TRUE(page);

    const auto [screen_width, screen_height] = test::screen_size();
    const unsigned long countdown = desktop.x_window("countdown");
    std::optional<test::WindowPlace> place;
    EXPECT_TRUE(pump_until([&] { return covers_the_screen(place = test::window_place(countdown)); }, 60s))
        << describe(place);
    if (tried.window_manager != test::WindowManagerKind::none) {
        ASSERT_TRUE(place);
        EXPECT_TRUE(place->has_state("_NET_WM_STATE_FULLSCREEN")) << ::testing::PrintToString(place->net_wm_state);
        EXPECT_TRUE(place->has_state("_NET_WM_STATE_ABOVE")) << ::testing::PrintToString(place->net_wm_state);
    }
    EXPECT_GT(stacking_index(countdown), stacking_index(desktop.x_window("other")))
        << "the countdown is over the other window";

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

// A click on the countdown's card (not on a button, not on the overlay): the
// user turns to it. Returns once the page has had the click.
void click_the_card(WebKitWebView* view, const test::WindowPlace& place) {
    auto card = run_in_page(view, R"(
        window.cardPressed = false;
        addEventListener('mousedown', () => (window.cardPressed = true), true);
        const r = document.querySelector('[data-testid=countdown-message]').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];)");
    ASSERT_TRUE(card.ok) << card.json;
    // The message, well inside the card.
    const auto middle = nlohmann::json::parse(card.json);
    test::click_at(place.x + static_cast<int>(middle[0].get<double>()), place.y + static_cast<int>(middle[1].get<double>()));
    EXPECT_TRUE(pump_until([&] { return run_in_page(view, "return window.cardPressed;").json == "true"; }));
}

bool has_the_keyboard(GtkShell& shell, const std::string& label) {
    GtkWindow* window = shell.native_window(label);
    return window && gtk_window_is_active(window);
}

class CountdownOverActivatedWindowTest : public ::testing::TestWithParam<test::WindowManagerKind> {};

// A window activated over the countdown (a taskbar click, Alt+Tab, a program
// raising itself) gets the keyboard, but the countdown comes back over it and
// stays on screen, each time: the user sees what is about to happen. So
// before the user turned to the countdown and after.
TEST_P(CountdownOverActivatedWindowTest, TheCountdownStaysAboveIt) {
    DesktopWindows desktop(GetParam());
    ASSERT_TRUE(desktop.shell);
    auto& shell = *desktop.shell;
    test::TypingWindow field;
    ASSERT_TRUE(field.take_keyboard());
    ASSERT_TRUE(shell.create_window(ha::countdown_window_options("lock", 600)));
    WebKitWebView* view = shell.web_view("countdown");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(settled_countdown_page(view));
    const unsigned long countdown = desktop.x_window("countdown");
    std::optional<test::WindowPlace> place;
    ASSERT_TRUE(pump_until([&] { return covers_the_screen(place = test::window_place(countdown)); }))
        << describe(place);

    for (int activation = 0; activation < 2; ++activation) {
        if (activation == 1) {
            click_the_card(view, *place);
            ASSERT_TRUE(pump_until([&] { return has_the_keyboard(shell, "countdown"); }));
        }
        field.activate();
        ASSERT_TRUE(pump_until([&] { return field.has_keyboard(); })) << "activation " << activation;
        EXPECT_TRUE(pump_until([&] { return stacking_index(countdown) > stacking_index(field.x_window()); }, 30s))
            << "activation " << activation << ": the countdown is over the activated window";
        EXPECT_TRUE(covers_the_screen(place = test::window_place(countdown))) << describe(place);
    }
    // Wherever the keyboard is now (xfwm4 gives a raised window the user once
    // turned to the keyboard back), an Enter typed now reaches no page: the
    // user turned to another window since.
    ASSERT_TRUE(run_in_page(view, "window.keysSeen = 0; addEventListener('keydown', () => ++window.keysSeen);").ok);
    test::press_key("Return");
    ASSERT_TRUE(testing::settle());
    EXPECT_EQ(run_in_page(view, "return window.keysSeen;").json, "0");
    EXPECT_FALSE(desktop.call("confirm_action"));
    EXPECT_FALSE(desktop.call("cancel_action"));
    // Escape only backs out: where the countdown holds the keyboard, it cancels
    // with no click first.
    if (has_the_keyboard(shell, "countdown")) {
        test::press_key("Escape");
        EXPECT_TRUE(pump_until([&] { return desktop.call("cancel_action").has_value(); }));
        EXPECT_FALSE(desktop.call("confirm_action"));
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, CountdownOverActivatedWindowTest,
                         ::testing::ValuesIn(test::every_window_manager),
                         [](const auto& info) { return test::name_of(info.param); });

struct CountdownKeyCase {
    test::WindowManagerKind window_manager;
    const char* key;
    const char* command;
    // The window manager the user had when the program started, if another.
    std::optional<test::WindowManagerKind> replaced = std::nullopt;
};

void PrintTo(const CountdownKeyCase& tried, std::ostream* out) {
    if (tried.replaced)
        *out << test::name_of(*tried.replaced) << " replaced by ";
    *out << test::name_of(tried.window_manager) << ", " << tried.key;
}

class CountdownKeysTest : public ::testing::TestWithParam<CountdownKeyCase> {};

// Someone typing in another window goes on typing, Enter included, after the
// countdown opened: every key reaches their field and none runs or cancels
// the action. Once they turn to the countdown (a click on its card), its keys
// are the page's: Escape cancels, Enter executes.
TEST_P(CountdownKeysTest, TypingElsewhereNeverReachesItAndItsKeysAnswerOnceTheUserTurnsToIt) {
    const CountdownKeyCase& tried = GetParam();
    DesktopWindows desktop(tried.replaced.value_or(tried.window_manager));
    ASSERT_TRUE(desktop.shell);
    auto& shell = *desktop.shell;
    if (tried.replaced) {
        // A window shown under the first one, as the main window is.
        WindowOptions main;
        main.label = "main";
        ASSERT_TRUE(shell.create_window(main));
        ASSERT_TRUE(pump_until([&] { return test::window_place(desktop.x_window("main")).value_or(test::WindowPlace{}).viewable; }));
        desktop.replace_window_manager(tried.window_manager);
    }
    test::TypingWindow field;
    ASSERT_TRUE(field.take_keyboard());
    test::type_text("abc");
    ASSERT_TRUE(pump_until([&] { return field.text() == "abc"; })) << field.text();

    ASSERT_TRUE(shell.create_window(ha::countdown_window_options("lock", 600)));
    WebKitWebView* view = shell.web_view("countdown");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(settled_countdown_page(view));  // listening to the keyboard by now
    std::optional<test::WindowPlace> place;
    ASSERT_TRUE(pump_until([&] { return covers_the_screen(place = test::window_place(desktop.x_window("countdown"))); }))
        << describe(place);

    test::type_text("def");
    test::press_key("Return");
    EXPECT_TRUE(pump_until([&] { return field.text() == "abcdef" && field.enter_presses() == 1; }))
        << "the field holds \"" << field.text() << "\", " << field.enter_presses() << " Enter";
    EXPECT_FALSE(desktop.call("confirm_action")) << "typing elsewhere ran the action";
    EXPECT_FALSE(desktop.call("cancel_action"));

    ASSERT_TRUE(place);
    click_the_card(view, *place);
    ASSERT_TRUE(pump_until([&] { return has_the_keyboard(shell, "countdown"); })) << "a click gives it the keyboard";
    EXPECT_FALSE(desktop.call("cancel_action")) << "a click on the card does nothing";
    test::press_key(tried.key);
    ASSERT_TRUE(pump_until([&] { return desktop.call(tried.command).has_value(); })) << tried.key;
    EXPECT_EQ(desktop.call(tried.command)->arguments, nlohmann::json({{"action", "lock"}}));
}

std::vector<CountdownKeyCase> countdown_key_cases() {
    std::vector<CountdownKeyCase> cases;
    for (auto window_manager : test::every_window_manager)
        for (auto [key, command] : {std::pair{"Escape", "cancel_action"}, std::pair{"Return", "confirm_action"}})
            cases.push_back({window_manager, key, command});
    cases.push_back({test::WindowManagerKind::openbox, "Return", "confirm_action", test::WindowManagerKind::xfwm4});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, CountdownKeysTest, ::testing::ValuesIn(countdown_key_cases()),
                         [](const ::testing::TestParamInfo<CountdownKeyCase>& info) {
                             std::string name = test::name_of(info.param.window_manager) + info.param.key;
                             if (info.param.replaced)
                                 name += "After" + test::name_of(*info.param.replaced);
                             return name;
                         });

class ToastKeyboardTest : public ::testing::TestWithParam<test::WindowManagerKind> {};

// A toast that opens while the user types never takes the keyboard: every
// key goes on into the field they type in (a password, maybe).
TEST_P(ToastKeyboardTest, TypingGoesOnIntoTheFieldWhileAToastOpens) {
    DesktopWindows desktop(GetParam());
    ASSERT_TRUE(desktop.shell);
    auto& shell = *desktop.shell;
    test::TypingWindow field;
    ASSERT_TRUE(field.take_keyboard());
    test::type_text("abc");
    ASSERT_TRUE(pump_until([&] { return field.text() == "abc"; })) << field.text();

    ASSERT_TRUE(ha::create_toast_window(desktop.toasts(), "Door", "Someone is there", std::nullopt));
    // Shown by its size report, and taken in by the window manager.
    std::optional<test::WindowPlace> toast;
    ASSERT_TRUE(pump_until([&] {
        toast = test::window_place(desktop.x_window("toast_0"));
        return toast && toast->viewable && toast->wm_state == 1;
    })) << describe(toast);

    test::type_text("def");
    EXPECT_TRUE(pump_until([&] { return field.text() == "abcdef"; })) << "the field holds \"" << field.text() << "\"";
    EXPECT_NE(test::active_window(), desktop.x_window("toast_0"));
    EXPECT_FALSE(has_the_keyboard(shell, "toast_0"));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ToastKeyboardTest, ::testing::ValuesIn(test::every_window_manager),
                         [](const auto& info) { return test::name_of(info.param); });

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
