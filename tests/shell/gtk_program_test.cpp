// The real program with real windows: started on a private X server, its
// main window and its toast windows must show the embedded interface, whose
// calls reach the core through the GTK bridge.
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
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
    write_file(folder_ / "notifications.toml",
               "[profiles.door]\nname = \"door\"\ntitle = \"Front door\"\nmessage = \"Someone is there\"\n"
               "enabled = true\nvolume = 0.5\nmuted = true\n");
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
    ASSERT_TRUE(wait_for_output(log(), std::regex("Main window shown and focused after loading"), program_, 60s))
        << read_file(log());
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

}  // namespace
}  // namespace odb::testing
