// The real program with real windows: started on a private X server, its
// main window and its toast windows must show the embedded interface, whose
// calls reach the core through the GTK bridge.
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "x_desktop.h"
#include "x_top_windows.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

// Waits until the program's output holds a match of `pattern`; gives the
// match and its groups.
std::optional<std::vector<std::string>> wait_for_output(const std::filesystem::path& log, const std::regex& pattern,
                                                        ChildProcess& program, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto output = read_file(log);
        if (std::smatch match; std::regex_search(output, match, pattern))
            return std::vector<std::string>(match.begin(), match.end());
        if (std::chrono::steady_clock::now() > deadline || !program.running())
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(GtkProgramTest, OpensTheMainWindowWhosePageTalksToTheCore) {
    auto folder = std::filesystem::path(std::getenv("HOME")) / "program";
    std::filesystem::create_directories(folder);
    auto log = folder / "output.log";
    ChildProcess program({ODB_PROGRAM_PATH}, folder, log);

    // The page asks for settings and configuration, then for show_window,
    // which closes the splash: all three went over the bridge and back.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_file(log).find("Main window shown and focused after loading") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && program.running())
        std::this_thread::sleep_for(50ms);
    auto output = read_file(log);
    ASSERT_NE(output.find("Main window shown and focused after loading"), std::string::npos) << output;
    EXPECT_NE(output.find("Splash screen closed"), std::string::npos) << output;
    EXPECT_NE(output.find("Loaded settings: AppSettings"), std::string::npos) << "get_app_settings ran";

    int code = -1;
    auto windows = run_and_capture({"xwininfo", "-root", "-tree"}, &code);
    ASSERT_EQ(code, 0);
    EXPECT_NE(windows->find("\"Orvanta Desk Bridge\""), std::string::npos) << *windows;
    EXPECT_EQ(windows->find("\"Loading...\""), std::string::npos) << "the splash is closed";
    program.stop();
}

// Started from a menu or at login nobody reads the program's output: a
// config.toml that does not parse is told in a dialog, alone on screen, until
// the user closes it; the program then ends with the failed start's code. A
// start meanwhile, with the file mended, is not handed to the failed one.
// Other tests share the X server: only this program's windows count.
TEST(GtkProgramTest, AConfigThatDoesNotParseIsShownInADialogUntilClosed) {
    auto folder = std::filesystem::path(std::getenv("HOME")) / "broken-config";
    std::filesystem::create_directories(folder);
    write_file(folder / "config.toml", "[mqtt]\nport = \"1883\"\n");
    auto log = folder / "output.log";
    ChildProcess program({ODB_PROGRAM_PATH}, folder, log);

    std::optional<test::TopWindow> dialog;
    std::vector<test::TopWindow> on_screen;
    wait_until(
        [&] {
            on_screen.clear();
            for (const auto& window : test::viewable_top_windows())
                if (window.pid == program.pid())
                    on_screen.push_back(window);
            for (const auto& window : on_screen)
                if (window.dialog && window.title == "Orvanta Desk Bridge")
                    dialog = window;
            return dialog || !program.running();
        },
        60s);
    ASSERT_TRUE(dialog) << read_file(log);
    EXPECT_TRUE(program.running()) << "it waits for the user";
    for (const auto& window : on_screen)
        EXPECT_EQ(window.id, dialog->id) << "also on screen: " << window.title;
    EXPECT_NE(read_file(log).find("Failed to setup app: Failed to load config: Failed to parse config.toml"),
              std::string::npos)
        << read_file(log);

    // Mended while the dialog waits, the file starts a program of its own:
    // the failed one no longer takes the starts.
    write_file(folder / "config.toml", "");
    ChildProcess mended({ODB_PROGRAM_PATH}, folder, folder / "mended.log");
    EXPECT_TRUE(wait_until([&] { return read_file(folder / "mended.log").find("Application setup complete") !=
                                            std::string::npos ||
                                        !mended.running(); },
                           60s));
    EXPECT_TRUE(mended.running()) << read_file(folder / "mended.log");
    mended.stop();

    test::click_close_button(dialog->id);
    EXPECT_EQ(program.wait_for_exit(30s), 1) << read_file(log);
}

// A desktop start that a running program's lock on the data folder ends (it
// does not see that program's socket: another runtime folder) says why on
// screen, under a window manager as at login, until the user closes it, and
// in the log file; the running program goes on alone. The lock holds though
// a FIFO was in its place when the running program started.
TEST(GtkProgramTest, ADesktopStartThatTheRunLockEndsSaysWhyInADialog) {
    test::Openbox openbox;
    ASSERT_TRUE(openbox.running()) << openbox.output();
    auto folder = std::filesystem::path(std::getenv("HOME")) / "run-lock";
    std::filesystem::create_directories(folder);
    const auto data_folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "io.orvanta.deskbridge";
    std::filesystem::create_directories(data_folder);
    std::filesystem::remove(data_folder / ".instance.lock");
    ASSERT_EQ(::mkfifo((data_folder / ".instance.lock").c_str(), 0600), 0);
    ChildProcess first({ODB_PROGRAM_PATH}, folder, folder / "first.log");
    ASSERT_TRUE(wait_until([&] { return read_file(folder / "first.log").find("Application setup complete") !=
                                            std::string::npos ||
                                        !first.running(); },
                           60s));
    ASSERT_TRUE(first.running()) << read_file(folder / "first.log");

    ChildProcess second({"env", "XDG_RUNTIME_DIR=" + (folder / "runtime-2").string(), ODB_PROGRAM_PATH}, folder,
                        folder / "second.log");
    std::optional<test::TopWindow> dialog;
    wait_until(
        [&] {
            for (const auto& window : test::managed_windows())
                if (window.pid == second.pid() && window.dialog && window.title == "Orvanta Desk Bridge")
                    dialog = window;
            return dialog || !second.running();
        },
        60s);
    ASSERT_TRUE(dialog) << read_file(folder / "second.log");
    EXPECT_TRUE(wait_until([&] { return test::window_place(dialog->id) && test::window_place(dialog->id)->viewable; },
                           30s));
    const auto log_file = data_folder / "logs" / "orvanta-desk-bridge.log";
    EXPECT_NE(read_file(log_file).find("Another run of the program uses the data folder " + data_folder.string() +
                                       "; this start ends here"),
              std::string::npos)
        << read_file(log_file);

    test::click_close_button(dialog->id);
    EXPECT_EQ(second.wait_for_exit(30s), 1) << read_file(folder / "second.log");
    EXPECT_TRUE(first.running()) << "the running program goes on";
    first.stop();
}

// The desktop program and a headless run of one user share every camera and
// data file: whichever starts second hands over to the one that runs, says
// so, and ends, so there is never a second set of cameras.
TEST(GtkProgramTest, ADesktopProgramAndAHeadlessRunNeverRunSideBySide) {
    auto folder = std::filesystem::path(std::getenv("HOME")) / "two-shells";
    std::filesystem::create_directories(folder);
    const auto bridge_file = folder / "bridge.json";
    const std::vector<std::string> desktop_start{ODB_PROGRAM_PATH};
    const std::vector<std::string> headless_start{ODB_PROGRAM_PATH, "--headless", "--bridge-file",
                                                  bridge_file.string()};
    const struct {
        const char* name;
        const std::vector<std::string>& first;
        const std::vector<std::string>& second;
    } orders[] = {{"the desktop program first", desktop_start, headless_start},
                  {"the headless run first", headless_start, desktop_start}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        std::filesystem::remove(bridge_file);
        const auto first_log = folder / "first.log";
        const auto second_log = folder / "second.log";
        std::filesystem::remove(first_log);
        std::filesystem::remove(second_log);
        ChildProcess first(order.first, folder, first_log);
        ASSERT_TRUE(wait_until([&] { return read_file(first_log).find("Application setup complete") !=
                                                std::string::npos ||
                                            !first.running(); },
                               60s));
        ASSERT_TRUE(first.running()) << read_file(first_log);
        const bool headless_first = &order.first == &headless_start;

        ChildProcess second(order.second, folder, second_log);
        EXPECT_EQ(second.wait_for_exit(60s), 0) << "the second run must not run on: " << read_file(second_log);
        EXPECT_NE(read_file(second_log).find("Another instance is running; handed this start over to it"),
                  std::string::npos)
            << read_file(second_log);
        EXPECT_EQ(read_file(second_log).find("Application setup complete"), std::string::npos)
            << read_file(second_log);
        EXPECT_EQ(std::filesystem::exists(bridge_file), headless_first) << "only the first run's bridge";
        EXPECT_TRUE(first.running()) << "the first run goes on";
        second.stop();
        first.stop();
    }
}

// The program linked to a broker on loopback, in a folder of its own, with a
// stand-in for loginctl first on PATH that records its calls instead of
// locking anything.
class GtkLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.started()) << broker_.log();
        ASSERT_TRUE(peer_.connected());
        ASSERT_TRUE(peer_.subscribe("+/state"));
        folder_ = std::filesystem::path(std::getenv("HOME")) /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder_ / "bin");
        write_file(folder_ / "config.toml",
                   "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(broker_.port()) + "\n");
        auto stand_in = folder_ / "bin" / "loginctl";
        write_file(stand_in, "#!/bin/sh\necho \"loginctl $*\" >> \"" + (folder_ / "calls.log").string() + "\"\n");
        std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", ((folder_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        program_.stop();
        setenv("PATH", saved_path_.c_str(), 1);
    }

    // Starts the program and waits until it is online; gives its device id,
    // the root of its topics.
    std::string start() {
        program_ = ChildProcess({ODB_PROGRAM_PATH}, folder_, log());
        std::string device;
        peer_.wait_for(
            [&](const std::vector<MqttPeer::Message>& messages) {
                for (const auto& message : messages)
                    if (message.payload == "online")
                        device = message.topic.substr(0, message.topic.find('/'));
                return !device.empty();
            },
            60s);
        return device;
    }
    std::filesystem::path log() const { return folder_ / "output.log"; }
    // The page's start has ended with the main window shown.
    bool main_window_shown() {
        return wait_for_output(log(), std::regex("Main window shown and focused after loading"), program_, 60s)
            .has_value();
    }
    void write_door_profile() {
        write_file(folder_ / "notifications.toml",
                   "[profiles.door]\nname = \"door\"\ntitle = \"Front door\"\nmessage = \"Someone is there\"\n"
                   "enabled = true\nvolume = 0.5\nmuted = true\n");
    }

    MosquittoBroker broker_;
    MqttPeer peer_{broker_.port()};
    std::filesystem::path folder_;
    std::string saved_path_;
    ChildProcess program_;
};

// A press of a profile's button opens a toast window: its page renders in
// WebKit, measures itself and reports its size through the GTK bridge, and
// the core then places and shows it.
TEST_F(GtkLinkTest, AToastWindowsPageReportsItsSize) {
    write_door_profile();
    auto device = start();
    ASSERT_FALSE(device.empty()) << read_file(log());
    // The interface's first load keeps the web process busy for a while.
    ASSERT_TRUE(wait_for_output(log(), std::regex("Main window shown and focused after loading"), program_, 60s))
        << read_file(log());

    // On a loaded machine a toast's page may load slowly; the toast waits
    // for it, and only one whose page never reports is closed unshown at its
    // limit. The next press then gets a new toast. What counts is the
    // placement: a report alone does not say the toast is still there.
    std::string shown;
    for (int toast = 0; toast < 3 && shown.empty(); ++toast) {
        ASSERT_TRUE(peer_.publish(device + "/command/notify_door", "PRESS"));
        const std::string label = "toast_" + std::to_string(toast);
        auto outcome = wait_for_output(
            log(), std::regex("Positioning toast '(" + label + ")'|Toast '" + label + "' was not shown within"),
            program_, 120s);
        ASSERT_TRUE(outcome) << read_file(log());
        shown = (*outcome)[1];
    }
    ASSERT_FALSE(shown.empty()) << read_file(log());
    // Written before the placement, by the same call.
    auto report = wait_for_output(log(), std::regex("Toast '" + shown + R"(' reporting desired size: (\d+)x(\d+))"),
                                  program_, 10s);
    ASSERT_TRUE(report) << read_file(log());
    int width = std::stoi((*report)[1]);
    EXPECT_GE(width, 400);
    EXPECT_LE(width, 600);
    EXPECT_EQ((*report)[2], "100");
}

// A press of "lock" reaches the main window's page as an event; the page asks
// for the countdown window, whose page counts down from 10 in WebKit and then
// confirms, and the core runs the action.
TEST_F(GtkLinkTest, ACountdownWindowsPageCountsDownAndConfirms) {
    auto device = start();
    ASSERT_FALSE(device.empty()) << read_file(log());
    ASSERT_TRUE(main_window_shown()) << read_file(log());
    ASSERT_TRUE(peer_.publish(device + "/command/lock", "PRESS"));

    ASSERT_TRUE(wait_for_output(log(), std::regex(R"(Opening countdown window for action: lock \(10s\))"), program_,
                                30s))
        << read_file(log());
    ASSERT_TRUE(wait_for_output(log(), std::regex("Confirming action: lock"), program_, 60s)) << read_file(log());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(folder_ / "calls.log").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(folder_ / "calls.log"), "loginctl lock-session\n") << read_file(log());
}

// The program's own window of this title, as a window manager manages it.
std::optional<test::TopWindow> managed_window(const ChildProcess& program, const std::string& title) {
    for (const auto& window : test::managed_windows())
        if (window.pid == program.pid() && window.title == title)
            return window;
    return std::nullopt;
}

// Started minimised (the setting), the program ends its start with the main
// window iconic under a window manager, the splash closed: the page's own
// call at the end of the start does not show it. A second start does.
TEST_F(GtkLinkTest, StartMinimizedEndsTheStartWithTheMainWindowIconicUntilASecondStart) {
    test::Openbox openbox;
    ASSERT_TRUE(openbox.running()) << openbox.output();
    auto settings = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "lanternpost-app" / "settings.toml";
    std::filesystem::create_directories(settings.parent_path());
    write_file(settings, "autoStart = false\nstartMinimized = true\nminimizeToTray = false\nmasterVolume = 100\n"
                         "countdownDuration = 10\n");
    write_door_profile();
    auto device = start();
    ASSERT_FALSE(device.empty()) << read_file(log());
    // The page's start ends with show_window.
    ASSERT_TRUE(wait_for_output(
        log(), std::regex("Main window (shown and focused after loading|left minimized as per settings)"), program_,
        60s))
        << read_file(log());
    EXPECT_NE(read_file(log()).find("Splash screen closed"), std::string::npos) << read_file(log());

    // A toast mapped after that call: once the window manager has taken it,
    // it has had whatever the call asked of it for the main window before.
    ASSERT_TRUE(peer_.publish(device + "/command/notify_door", "PRESS"));
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& window : test::managed_windows())
                if (window.pid == program_.pid() && window.title == "Notification")
                    if (auto place = test::window_place(window.id); place && place->wm_state == 1)
                        return true;
            return false;
        },
        120s))
        << read_file(log());
    EXPECT_FALSE(managed_window(program_, "Loading...")) << "the splash is closed";
    auto main = managed_window(program_, "Orvanta Desk Bridge");
    ASSERT_TRUE(main) << read_file(log());
    auto place = test::window_place(main->id);
    ASSERT_TRUE(place);
    EXPECT_TRUE(!place->viewable && place->wm_state == 3)
        << "viewable " << place->viewable << ", WM_STATE " << place->wm_state << "\n" << read_file(log());

    ChildProcess second({ODB_PROGRAM_PATH}, folder_, folder_ / "second.log");
    EXPECT_EQ(second.wait_for_exit(60s), 0) << read_file(folder_ / "second.log");
    EXPECT_TRUE(wait_until(
        [&] {
            place = test::window_place(main->id);
            return place && place->viewable && place->wm_state == 1;
        },
        60s))
        << "a second start shows it";
}

// Under a window manager the countdown from a Home Assistant request covers
// the monitor, full screen and above the others.
TEST_F(GtkLinkTest, UnderAWindowManagerTheCountdownCoversTheMonitor) {
    test::Openbox openbox;
    ASSERT_TRUE(openbox.running()) << openbox.output();
    auto device = start();
    ASSERT_FALSE(device.empty()) << read_file(log());
    ASSERT_TRUE(main_window_shown()) << read_file(log());
    ASSERT_TRUE(peer_.publish(device + "/command/lock", "PRESS"));

    const auto [width, height] = test::screen_size();
    std::optional<test::WindowPlace> place;
    EXPECT_TRUE(wait_until(
        [&] {
            auto countdown = managed_window(program_, "Action Countdown");
            place = countdown ? test::window_place(countdown->id) : std::nullopt;
            return place && place->viewable && place->x == 0 && place->y == 0 && place->width == width &&
                   place->height == height;
        },
        60s))
        << (place ? ::testing::PrintToString(std::vector{place->x, place->y, place->width, place->height}) : "none")
        << "\n" << read_file(log());
    ASSERT_TRUE(place);
    EXPECT_TRUE(place->has_state("_NET_WM_STATE_FULLSCREEN")) << ::testing::PrintToString(place->net_wm_state);
    EXPECT_TRUE(place->has_state("_NET_WM_STATE_ABOVE")) << ::testing::PrintToString(place->net_wm_state);
}

// Toast windows under a window manager with a panel along the bottom: each
// sits where the program puts it, undecorated, right-aligned above the panel,
// the second stacked over the first.
TEST_F(GtkLinkTest, UnderAWindowManagerToastsStackAboveThePanel) {
    test::Openbox openbox;
    ASSERT_TRUE(openbox.running()) << openbox.output();
    constexpr int panel_height = 40;
    test::BottomPanel panel(panel_height);
    ASSERT_TRUE(panel.reserved()) << openbox.output();
    write_door_profile();
    auto device = start();
    ASSERT_FALSE(device.empty()) << read_file(log());
    ASSERT_TRUE(main_window_shown()) << read_file(log());
    const auto [screen_width, screen_height] = test::screen_size();

    // Toasts close 5 s after showing, and a loaded machine may be slow to show
    // the second: two presses are tried again until both were seen at once.
    std::vector<test::WindowPlace> seen;
    for (int pair = 0; pair < 3 && seen.size() < 2; ++pair) {
        ASSERT_TRUE(peer_.publish(device + "/command/notify_door", "PRESS"));
        ASSERT_TRUE(peer_.publish(device + "/command/notify_door", "PRESS"));
        const std::string lower = "toast_" + std::to_string(2 * pair);
        const std::string upper = "toast_" + std::to_string(2 * pair + 1);
        wait_until(
            [&] {
                std::vector<test::WindowPlace> places;
                for (const auto& window : test::managed_windows())
                    if (window.pid == program_.pid() && window.title == "Notification")
                        if (auto place = test::window_place(window.id); place && place->viewable)
                            places.push_back(*place);
                if (places.size() >= 2)
                    seen = places;
                auto output = read_file(log());
                return seen.size() >= 2 || output.find("Removed '" + lower + "'") != std::string::npos ||
                       output.find("Removed manually closed toast '" + lower + "'") != std::string::npos;
            },
            120s);
    }
    ASSERT_EQ(seen.size(), 2u) << read_file(log());
    std::ranges::sort(seen, {}, [](const test::WindowPlace& place) { return -place.y; });
    const int work_area_bottom = screen_height - panel_height;
    for (const auto& toast : seen) {
        EXPECT_EQ(toast.x + toast.width, screen_width - 20) << toast.x << " + " << toast.width;
        EXPECT_EQ(toast.height, 100);
        EXPECT_GE(toast.width, 400);
        EXPECT_LE(toast.width, 600);
        EXPECT_FALSE(toast.has_state("_NET_WM_STATE_HIDDEN"));
        EXPECT_TRUE(toast.has_state("_NET_WM_STATE_ABOVE")) << ::testing::PrintToString(toast.net_wm_state);
        EXPECT_TRUE(toast.has_state("_NET_WM_STATE_SKIP_TASKBAR")) << ::testing::PrintToString(toast.net_wm_state);
    }
    EXPECT_EQ(seen[0].y + seen[0].height, work_area_bottom - 10) << "the lowest slot is above the panel";
    EXPECT_EQ(seen[1].y + seen[1].height, seen[0].y - 12) << "the second is stacked over the first";
    // No frame: the window manager's frame, if any, is the toast itself.
    for (const auto& window : test::managed_windows())
        if (window.pid == program_.pid() && window.title == "Notification")
            if (auto place = test::window_place(window.id); place && place->viewable) {
                auto frame = test::window_place(test::top_level_of(window.id));
                ASSERT_TRUE(frame);
                EXPECT_EQ(std::vector({frame->x, frame->y, frame->width, frame->height}),
                          std::vector({place->x, place->y, place->width, place->height}));
            }
}

// The main window under each window manager the program is used with, with a
// window state saved by an earlier run.
class MainWindowPlaceTest : public ::testing::TestWithParam<test::WindowManagerKind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(window_manager_.running()) << window_manager_.output();
        folder_ = std::filesystem::path(std::getenv("HOME")) / ("main-window-" + test::name_of(GetParam()));
        std::filesystem::create_directories(folder_);
        // A broker that refuses at once: the link never holds the test up.
        write_file(folder_ / "config.toml", "[mqtt]\nbroker = \"127.0.0.1\"\nport = 1\n");
        state_file_ = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "lanternpost-app" / "window_state.json";
        std::filesystem::create_directories(state_file_.parent_path());
    }
    void TearDown() override { program_.stop(); }

    // Starts the program and waits until its page has shown the main window;
    // gives that window.
    std::optional<test::TopWindow> start(const std::string& log_name) {
        log_ = folder_ / log_name;
        program_ = ChildProcess({ODB_PROGRAM_PATH}, folder_, log_);
        if (!wait_for_output(log_, std::regex("Main window shown and focused after loading"), program_, 60s))
            return std::nullopt;
        return managed_window(program_, "Orvanta Desk Bridge");
    }
    // Waits until the window is on screen with this place and size.
    bool placed(const test::TopWindow& window, std::vector<int> expected) {
        return wait_until(
            [&] {
                seen_ = test::window_place(window.id);
                return seen_ && seen_->viewable &&
                       std::vector{seen_->x, seen_->y, seen_->width, seen_->height} == expected;
            },
            60s);
    }
    std::string seen() const {
        if (!seen_)
            return "gone";
        return ::testing::PrintToString(std::vector{seen_->x, seen_->y, seen_->width, seen_->height}) +
               (seen_->viewable ? " viewable " : " not viewable ") + ::testing::PrintToString(seen_->net_wm_state);
    }
    std::string log() const { return read_file(log_); }

    test::WindowManager window_manager_{GetParam()};
    std::filesystem::path folder_;
    std::filesystem::path state_file_;
    std::filesystem::path log_;
    ChildProcess program_;
    std::optional<test::WindowPlace> seen_;
};

// Hidden with its ✕ and shown again by a second start (the tray's Show does
// the same), the main window comes back where it was, and the saved place
// stays the same.
TEST_P(MainWindowPlaceTest, ComesBackWhereItWasHidden) {
    write_file(state_file_, R"({"x": 200, "y": 150, "width": 900, "height": 700})");
    auto main = start("output.log");
    ASSERT_TRUE(main) << log();
    ASSERT_TRUE(placed(*main, {200, 150, 900, 700})) << seen() << "\n" << log();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        test::click_close_button(main->id);
        ASSERT_TRUE(wait_until(
            [&] {
                auto place = test::window_place(main->id);
                return place && !place->viewable;
            },
            60s))
            << log();
        ChildProcess second({ODB_PROGRAM_PATH}, folder_, folder_ / "second.log");
        EXPECT_EQ(second.wait_for_exit(60s), 0) << read_file(folder_ / "second.log");
        EXPECT_TRUE(placed(*main, {200, 150, 900, 700})) << seen() << "\n" << log();
    }
    // Whatever the page saved meanwhile is that place.
    std::smatch saved;
    const std::string output = log();
    for (auto at = output.cbegin();
         std::regex_search(at, output.cend(), saved, std::regex(R"(Saved window state: WindowState \{ x: (-?\d+), y: (-?\d+))"));
         at = saved.suffix().first)
        EXPECT_EQ(saved[1].str() + "," + saved[2].str(), "200,150") << output;
}

bool maximized(const test::WindowPlace& place) {
    return place.has_state("_NET_WM_STATE_MAXIMIZED_VERT") && place.has_state("_NET_WM_STATE_MAXIMIZED_HORZ");
}

// Maximised, then the program ended and started again: the window comes back
// maximised, and restored it gets its place and size from before.
TEST_P(MainWindowPlaceTest, ComesBackMaximisedAndRestoresItsPlaceAndSizeFromBefore) {
    write_file(state_file_, R"({"x": 200, "y": 150, "width": 900, "height": 700})");
    auto main = start("output.log");
    ASSERT_TRUE(main) << log();
    ASSERT_TRUE(placed(*main, {200, 150, 900, 700})) << seen() << "\n" << log();
    test::ask_maximized(main->id, true);
    const std::string saved_maximized = "{\n  \"x\": 200,\n  \"y\": 150,\n  \"width\": 900,\n  \"height\": 700,\n"
                                        "  \"maximized\": true\n}";
    ASSERT_TRUE(wait_until([&] { return read_file(state_file_) == saved_maximized; }, 60s))
        << read_file(state_file_) << "\n" << log();
    program_.stop();

    main = start("restarted.log");
    ASSERT_TRUE(main) << log();
    const auto [screen_width, screen_height] = test::screen_size();
    EXPECT_TRUE(wait_until(
        [&] {
            seen_ = test::window_place(main->id);
            return seen_ && seen_->viewable && maximized(*seen_) && seen_->width == screen_width;
        },
        60s))
        << seen() << "\n" << log();
    ASSERT_TRUE(seen_);
    EXPECT_FALSE(seen_->has_state("_NET_WM_STATE_FULLSCREEN")) << seen();
    test::ask_maximized(main->id, false);
    EXPECT_TRUE(placed(*main, {200, 150, 900, 700})) << seen() << "\n" << log();
    EXPECT_FALSE(seen_ && seen_->has_state("_NET_WM_STATE_FULLSCREEN")) << seen();
    EXPECT_TRUE(wait_until([&] { return read_file(state_file_).find("maximized") == std::string::npos; }, 60s))
        << read_file(state_file_);
}

// A saved size of the whole monitor (what a maximised window used to leave):
// never full screen, but maximised, with a size of its own to restore to.
TEST_P(MainWindowPlaceTest, ASavedSizeOfTheWholeMonitorIsMaximisedNotFullScreen) {
    const auto [screen_width, screen_height] = test::screen_size();
    write_file(state_file_, fmt::format(R"({{"x": 0, "y": 0, "width": {}, "height": {}}})", screen_width, screen_height));
    auto main = start("output.log");
    ASSERT_TRUE(main) << log();
    EXPECT_TRUE(wait_until(
        [&] {
            seen_ = test::window_place(main->id);
            return seen_ && seen_->viewable && maximized(*seen_);
        },
        60s))
        << seen() << "\n" << log();
    EXPECT_FALSE(seen_ && seen_->has_state("_NET_WM_STATE_FULLSCREEN")) << seen();
    test::ask_maximized(main->id, false);
    EXPECT_TRUE(wait_until(
        [&] {
            seen_ = test::window_place(main->id);
            return seen_ && seen_->viewable && !maximized(*seen_) && seen_->width == 900 && seen_->height == 700;
        },
        60s))
        << seen() << "\n" << log();
    EXPECT_FALSE(seen_ && seen_->has_state("_NET_WM_STATE_FULLSCREEN")) << seen();
}

// Hidden to the tray while maximised and shown again: maximised still, and
// restored it has its place and size from before it was maximised.
TEST_P(MainWindowPlaceTest, HiddenWhileMaximisedComesBackMaximisedAndRestoresItsPlaceAndSize) {
    write_file(state_file_, R"({"x": 200, "y": 150, "width": 900, "height": 700})");
    auto main = start("output.log");
    ASSERT_TRUE(main) << log();
    ASSERT_TRUE(placed(*main, {200, 150, 900, 700})) << seen() << "\n" << log();
    test::ask_maximized(main->id, true);
    ASSERT_TRUE(wait_until([&] { return read_file(state_file_).find("\"maximized\": true") != std::string::npos; }, 60s))
        << read_file(state_file_) << "\n" << log();
    test::click_close_button(main->id);
    ASSERT_TRUE(wait_until(
        [&] {
            auto place = test::window_place(main->id);
            return place && !place->viewable;
        },
        60s))
        << log();
    ChildProcess second({ODB_PROGRAM_PATH}, folder_, folder_ / "second.log");
    EXPECT_EQ(second.wait_for_exit(60s), 0) << read_file(folder_ / "second.log");
    EXPECT_TRUE(wait_until(
        [&] {
            seen_ = test::window_place(main->id);
            return seen_ && seen_->viewable && maximized(*seen_);
        },
        60s))
        << seen() << "\n" << log();
    test::ask_maximized(main->id, false);
    EXPECT_TRUE(placed(*main, {200, 150, 900, 700})) << seen() << "\n" << log();
    EXPECT_TRUE(wait_until([&] { return read_file(state_file_).find("maximized") == std::string::npos; }, 60s))
        << read_file(state_file_);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, MainWindowPlaceTest, ::testing::ValuesIn(test::every_window_manager),
                         [](const ::testing::TestParamInfo<test::WindowManagerKind>& info) {
                             return test::name_of(info.param);
                         });

}  // namespace
}  // namespace odb::testing
