// Toast windows and the countdown window of the real program, driven over
// its headless shell as the pages and the user drive them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/headless_program.h"
#include "support/wait.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

class ToastProgramTest : public TempHomeTest {
protected:
    json position(const std::string& label) { return program_.window(label)["position"]; }
    void report(const std::string& label, double width, double height) {
        auto reply = program_.invoke("report_toast_size", json{{"windowLabel", label}, {"width", width},
                                                               {"height", height}}.dump());
        EXPECT_EQ(reply.body, "null") << label;
    }
    std::string show_toast(const std::string& title) {
        return program_.invoke("show_toast", json{{"title", title}, {"message", "Opened"}}.dump()).body;
    }

    HeadlessProgram program_{temp_home_};
};

TEST_F(ToastProgramTest, ToastsStackCloseAndRestack) {
    ASSERT_TRUE(program_.start({"--monitor", "1920x1080@1", "--work-area", "0,0,1920x1032"})) << program_.output();
    auto opened = std::chrono::steady_clock::now();
    for (const char* title : {"Door & Window", "Bell", "Garage"})
        ASSERT_EQ(show_toast(title), "null");
    auto first = program_.window("toast_0");
    ASSERT_TRUE(first.is_object()) << program_.windows().dump();
    EXPECT_EQ(first["url"], "/toast?title=Door%20%26%20Window&message=Opened&image=icons/128x128.png");
    EXPECT_EQ(first["title"], "Notification");
    EXPECT_EQ(first["visible"], false) << "shown by the size report";
    EXPECT_EQ(first["options"]["innerSize"], json({{"width", 100.0}, {"height", 100.0}}));
    for (const char* option : {"transparent", "alwaysOnTop", "skipTaskbar"})
        EXPECT_EQ(first["options"][option], true) << option;
    for (const char* option :
         {"decorations", "shadow", "resizable", "visible", "acceleratedCompositing", "focused", "acceptFocus"})
        EXPECT_EQ(first["options"][option], false) << option;

    for (const char* label : {"toast_0", "toast_1", "toast_2"})
        report(label, 400, 100);
    EXPECT_EQ(position("toast_0"), json({{"x", 1500}, {"y", 922}}));
    EXPECT_EQ(position("toast_1"), json({{"x", 1500}, {"y", 810}}));
    EXPECT_EQ(position("toast_2"), json({{"x", 1500}, {"y", 698}}));
    EXPECT_EQ(program_.window("toast_2")["size"], json({{"width", 400}, {"height", 100}}));
    EXPECT_EQ(program_.window("toast_2")["visible"], true);
    auto lines = program_.log_lines("app_lib");
    EXPECT_THAT(lines, Contains("Creating individual toast window 'toast_0': Door & Window - Opened (image: None)"));
    EXPECT_THAT(lines, Contains("Toast 'toast_2' reporting desired size: 400x100"));
    EXPECT_THAT(lines, Contains("Monitor rect: left=0, top=0, right=1920, bottom=1080"));
    EXPECT_THAT(lines, Contains("Work rect: left=0, top=0, right=1920, bottom=1032"));
    EXPECT_THAT(lines, Contains("Taskbar height detected: 48px physical, 48px logical (scale: 1)"));
    EXPECT_THAT(lines, Contains("Positioning toast 'toast_2' at (1500, 698) on monitor 1920x1080 (scale: 1, "
                                "taskbar: 48px, stack index: 2)"));

    // The user closes the middle one: the upper one moves down into its slot.
    ASSERT_EQ(program_.bridge().post("/windows/toast_1/close").status, 200);
    EXPECT_TRUE(HeadlessProgram::eventually([&] { return position("toast_2") == json({{"x", 1500}, {"y", 810}}); }))
        << program_.windows().dump();
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib", "Removed manually closed toast 'toast_1', 2 toasts remaining") == 1;
    }));

    // The other two close on their own, 5 s after they were shown. Their
    // timers are due within milliseconds of each other and run on any pool
    // worker, so either may close first (and the close handler of one may run
    // before or after the other's removal): what counts is that both go and
    // the list ends up empty.
    EXPECT_TRUE(HeadlessProgram::eventually(
        [&] { return program_.window("toast_0").is_null() && program_.window("toast_2").is_null(); }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 5s);
    auto count = [&](const std::string& text) { return program_.count_log("app_lib", text); };
    // Each is removed by its timer and again by its window's close handler,
    // which may restack: both are done before the next toast comes.
    auto removed = [&](const std::string& prefix) {
        return count(prefix + ", 0 toasts remaining") + count(prefix + ", 1 toasts remaining");
    };
    for (std::string label : {"toast_0", "toast_2"}) {
        EXPECT_TRUE(HeadlessProgram::eventually([&] {
            return count("Auto-closed toast window '" + label + "'") == 1 &&
                   removed("Removed '" + label + "' from active toasts") == 1 &&
                   removed("Removed manually closed toast '" + label + "'") == 1;
        })) << label << "\n" << program_.output();
    }
    EXPECT_EQ(count("Auto-closed toast window 'toast_1'"), 0u) << "closed by the user";

    // Numbers are not handed out again, and the new toast is alone at the bottom.
    ASSERT_EQ(show_toast("Again"), "null");
    EXPECT_TRUE(program_.window("toast_3").is_object());
    report("toast_3", 400, 100);
    EXPECT_EQ(position("toast_3"), json({{"x", 1500}, {"y", 922}}));
}

TEST_F(ToastProgramTest, ABurstOpensNoMoreToastsThanTheWorkAreaHoldsAndEachInTurn) {
    // 346 pixels of work area hold three toasts.
    ASSERT_TRUE(program_.start({"--monitor", "1920x1080@1", "--work-area", "0,0,1920x346"})) << program_.output();
    constexpr int kBurst = 60;
    constexpr std::size_t kPlaces = 3;
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(show_toast("Burst " + std::to_string(i)), "null");

    // Each toast's page reports its size once it is there; the user closes
    // the oldest open toast whenever one is there, all but the last few,
    // which close on their own.
    std::size_t most_open = 0;
    int closed_by_user = 0;
    std::set<int> reported;
    auto open_toasts = [&] {
        std::vector<int> numbers;
        for (const auto& record : program_.windows())
            if (auto label = record["label"].get<std::string>(); label.starts_with("toast_"))
                numbers.push_back(std::stoi(label.substr(6)));
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            auto open = open_toasts();
            most_open = std::max(most_open, open.size());
            for (int number : open)
                if (reported.insert(number).second)
                    report("toast_" + std::to_string(number), 400, 100);
            if (!open.empty() && closed_by_user < kBurst - int(kPlaces)) {
                auto label = "toast_" + std::to_string(open.front());
                closed_by_user += program_.bridge().post("/windows/" + label + "/close").status == 200;
            }
            return open.empty() &&
                   program_.count_log("app_lib", fmt::format("Creating individual toast window 'toast_{}': "
                                                             "Burst {} - Opened (image: None)",
                                                             kBurst - 1, kBurst - 1)) == 1;
        },
        180s))
        << program_.windows().dump();
    EXPECT_LE(most_open, kPlaces);

    // Every toast opened once, in the order asked for, and every restack
    // moved no more than the toasts on screen.
    std::vector<std::string> created;
    std::size_t restacks = 0;
    for (const auto& line : program_.log_lines("app_lib")) {
        if (line.starts_with("Creating individual toast window"))
            created.push_back(line);
        unsigned moved = 0;
        if (std::sscanf(line.c_str(), "Repositioning %u toast windows", &moved) == 1) {
            ++restacks;
            EXPECT_LE(moved, kPlaces) << line;
        }
    }
    ASSERT_EQ(created.size(), std::size_t(kBurst));
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(created[i], fmt::format("Creating individual toast window 'toast_{}': Burst {} - Opened (image: None)",
                                          i, i));
    EXPECT_GE(restacks, std::size_t(kBurst));
}

TEST_F(ToastProgramTest, PlacementIsInLogicalPixelsOnAScaledMonitor) {
    ASSERT_TRUE(program_.start({"--monitor", "1920x1080@1.5", "--work-area", "0,0,1920x1008"})) << program_.output();
    ASSERT_EQ(program_.invoke("show_toast", R"({"title":"T","message":"M","imagePath":"/pics/a b.png"})").body,
              "null");
    EXPECT_EQ(program_.window("toast_0")["url"], "/toast?title=T&message=M&image=%2Fpics%2Fa%20b.png");
    report("toast_0", 400, 100);
    // (860, 562) logical at 1.5.
    EXPECT_EQ(position("toast_0"), json({{"x", 1290}, {"y", 843}}));
    EXPECT_EQ(program_.window("toast_0")["size"], json({{"width", 600}, {"height", 150}}));
    EXPECT_THAT(program_.log_lines("app_lib"),
                Contains("Taskbar height detected: 72px physical, 48px logical (scale: 1.5)"));
    EXPECT_THAT(program_.log_lines("app_lib"),
                Contains("Creating individual toast window 'toast_0': T - M (image: Some(\"/pics/a b.png\"))"));

    // A report for a label without a window changes nothing.
    report("toast_9", 400, 100);
    EXPECT_TRUE(program_.window("toast_9").is_null());
}

TEST_F(ToastProgramTest, WithoutAMonitorAToastIsShownWherever) {
    ASSERT_TRUE(program_.start({"--monitor", "none"})) << program_.output();
    ASSERT_EQ(show_toast("T"), "null");
    report("toast_0", 450, 100);
    EXPECT_EQ(program_.window("toast_0")["visible"], true);
    EXPECT_EQ(program_.window("toast_0")["size"], json({{"width", 450}, {"height", 100}}));
}

TEST_F(ToastProgramTest, TheCountdownWindowAndTheActionCommands) {
    ASSERT_TRUE(program_.start()) << program_.output();
    auto reply = program_.invoke("show_countdown_window", R"({"action":"a&b#c","duration":0})");
    EXPECT_EQ(reply.body, "null");
    auto countdown = program_.window("countdown");
    ASSERT_TRUE(countdown.is_object());
    EXPECT_EQ(countdown["url"], "/countdown?action=a%26b%23c&duration=0");
    EXPECT_EQ(countdown["title"], "Action Countdown");
    EXPECT_EQ(countdown["fullscreen"], true);
    EXPECT_EQ(countdown["focused"], false) << "it does not take the keyboard from where the user types";
    for (const char* option : {"transparent", "alwaysOnTop", "keepRaised"})
        EXPECT_EQ(countdown["options"][option], true) << option;
    for (const char* option : {"decorations", "shadow", "resizable"})
        EXPECT_EQ(countdown["options"][option], false) << option;
    EXPECT_THAT(program_.log_lines("app_lib"), Contains("Opening countdown window for action: a&b#c (0s)"));

    reply = program_.invoke("show_countdown_window", R"({"action":"shutdown","duration":10})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body, ::testing::StartsWith("\"Failed to create countdown window: "));
    EXPECT_EQ(program_.invoke("show_countdown_window", R"({"action":"lock","duration":1.5})").status, 400);

    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"Shutdown"})").body, "\"Unknown action: Shutdown\"");
    EXPECT_EQ(program_.invoke("cancel_action", R"({"action":""})").body, "null");
    EXPECT_EQ(program_.invoke("cancel_action", R"({"action":"restart"})").body, "null");
    // The link's own lines share the list, and the status forwarder adds
    // lines on its own thread: wait until both cancellations are there, in order.
    const std::vector<std::string> expected{"Action cancelled: ", "Action cancelled: restart"};
    std::vector<std::string> cancelled;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (cancelled.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        cancelled.clear();
        for (const auto& line : json::parse(program_.invoke("get_logs").body))
            if (line.get<std::string>().starts_with("Action cancelled"))
                cancelled.push_back(line);
        if (cancelled.size() < expected.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(cancelled, expected);
}

}  // namespace
}  // namespace odb::testing
