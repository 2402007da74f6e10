// Toast windows against an in-process headless shell: what the shell holds
// and what the log says, step by step.
#include "ha/toasts.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/headless_shell_test.h"
#include "support/wait.h"

namespace odb::ha {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

class ToastsTest : public testing::HeadlessShellTest {
protected:
    void start(std::optional<platform::Monitor> monitor) {
        auto options = headless_options();
        options.primary_monitor = std::move(monitor);
        start_shell(std::move(options));
    }

    ToastContext context() { return {*shell_, runtime_, book_}; }
    std::vector<std::string> active() { return book_.active_toasts->snapshot(); }
    platform::PhysicalPosition position(const std::string& label) { return *shell_->outer_position(label); }

    static platform::Monitor full_hd(double scale = 1.0, std::uint32_t work_height = 1032) {
        platform::Monitor monitor;
        monitor.size = {1920, 1080};
        monitor.scale_factor = scale;
        monitor.work_area = {{0, 0}, {1920, work_height}};
        return monitor;
    }

    log::ScopedCapture capture_;
    Runtime runtime_{2};
    ToastBook book_{make_shared_handle<std::uint32_t>(0u), make_shared_handle<std::vector<std::string>>(),
                    make_shared_handle<ToastTurns>()};
};

TEST_F(ToastsTest, AToastThatCannotBeBuiltLeavesNoSlotBehind) {
    start(full_hd());
    // The label the second toast will take is in use already.
    platform::WindowOptions taken;
    taken.label = "toast_1";
    ASSERT_TRUE(shell_->create_window(taken));

    ASSERT_TRUE(create_toast_window(context(), "A", "a", std::nullopt));
    auto failed = create_toast_window(context(), "B", "b", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Failed to create toast window: "));
    EXPECT_THAT(active(), ElementsAre("toast_0"));
    ASSERT_TRUE(create_toast_window(context(), "C", "c", std::nullopt));
    EXPECT_THAT(active(), ElementsAre("toast_0", "toast_2"));

    ASSERT_TRUE(report_toast_size(context(), "toast_2", 400, 100));
    EXPECT_EQ(position("toast_2"), (platform::PhysicalPosition{1500, 810})) << "the slot right above toast_0";
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib",
                                   "Toast window 'toast_2' created successfully, waiting for size report"));
}

TEST_F(ToastsTest, RestackingUsesEachToastsOwnHeightAndSkipsMissingWindows) {
    start(full_hd(1.25, 1000));  // 80 physical = 64 logical
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(create_toast_window(context(), "T", "M", std::nullopt));
    ASSERT_TRUE(report_toast_size(context(), "toast_0", 400, 100));
    ASSERT_TRUE(report_toast_size(context(), "toast_1", 600, 100));
    ASSERT_TRUE(report_toast_size(context(), "toast_2", 500, 100));
    // Made taller after its report: the restack reads the real height.
    ASSERT_TRUE(shell_->set_size("toast_0", {500, 200}));

    capture_->clear();
    reposition_toasts(*shell_, {"toast_9", "toast_0", "toast_2"});
    auto lines = capture_->texts("app_lib");
    EXPECT_THAT(lines, Contains("Repositioning 3 toast windows"));
    EXPECT_THAT(lines, Contains("Repositioning toast 'toast_0' to index 1 at y=630 (height: 160px)"));
    EXPECT_THAT(lines, Contains("Repositioning toast 'toast_2' to index 2 at y=518 (height: 100px)"));
    // x = 1536 - width - 20, in logical pixels, then times 1.25.
    EXPECT_EQ(position("toast_0"), (platform::PhysicalPosition{1395, 788}));
    EXPECT_EQ(position("toast_2"), (platform::PhysicalPosition{1270, 648}));
}

TEST_F(ToastsTest, TheUsersCloseRestacksAndTheTimerDoesNotCloseAgain) {
    start(full_hd());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(create_toast_window(context(), "T", "M", std::nullopt));
    ASSERT_TRUE(report_toast_size(context(), "toast_0", 400, 100));
    ASSERT_TRUE(report_toast_size(context(), "toast_1", 400, 100));
    ASSERT_TRUE(shell_->close_window("toast_0"));
    handle_toast_closed(context(), "toast_0");
    EXPECT_THAT(active(), ElementsAre("toast_1"));
    EXPECT_EQ(position("toast_1"), (platform::PhysicalPosition{1500, 922}));

    // Both timers run out; only toast_1 is still there to close.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shell_->has_window("toast_1") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(shell_->has_window("toast_1"));
    while (!capture_->contains(log::Level::info, "app_lib", "Removed 'toast_1' from active toasts, 0 toasts remaining") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(active().empty());
    auto lines = capture_->texts("app_lib");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Auto-closed toast window 'toast_1'"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Auto-closed toast window 'toast_0'"), 0);
}

TEST_F(ToastsTest, ABurstWaitsForPlacesAndEachToastOpensInTurn) {
    start(full_hd(1.0, 234));  // room for two toasts
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(create_toast_window(context(), "T" + std::to_string(i), "M", std::nullopt));
    EXPECT_THAT(active(), ElementsAre("toast_0", "toast_1"));
    EXPECT_FALSE(shell_->has_window("toast_2"));
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib", "Toast 'T4 - M' waits for a free place (3 waiting, 2 open)"));

    // The user closes one: the oldest waiting toast takes its place at once.
    ASSERT_TRUE(shell_->close_window("toast_1"));
    handle_toast_closed(context(), "toast_1");
    EXPECT_THAT(active(), ElementsAre("toast_0", "toast_2"));
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib",
                                   "Creating individual toast window 'toast_2': T2 - M (image: None)"));

    // The rest open as the timers close the earlier ones, in the order asked;
    // two opened together may close in either order.
    auto every_toast_removed = [&] {
        auto lines = capture_->texts("app_lib");
        for (int i : {0, 2, 3, 4}) {  // toast_1 was the user's
            auto removed = fmt::format("Removed 'toast_{}' from active toasts, ", i);
            auto is_removal = [&](const std::string& line) { return line.starts_with(removed); };
            if (std::none_of(lines.begin(), lines.end(), is_removal))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(testing::wait_until(every_toast_removed, 60s))
        << ::testing::PrintToString(capture_->texts("app_lib"));
    EXPECT_TRUE(active().empty());
    auto lines = capture_->texts("app_lib");
    for (int i = 0; i < 5; ++i) {
        std::string created = fmt::format("Creating individual toast window 'toast_{}': T{} - M (image: None)", i, i);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), created), 1) << created;
        EXPECT_FALSE(shell_->has_window(fmt::format("toast_{}", i)));
    }
    for (const auto& line : lines)
        EXPECT_NE(line, "Repositioning 2 toast windows") << "never more open than the two places";
}

TEST_F(ToastsTest, WithoutAMonitorTheTaskbarFallsBackAndNothingIsPlaced) {
    start(std::nullopt);
    EXPECT_EQ(get_taskbar_height(*shell_, 2.0), 48);
    EXPECT_TRUE(capture_->contains(log::Level::warn, "app_lib", "Failed to detect taskbar height, using fallback of 48px"));
    ASSERT_TRUE(create_toast_window(context(), "T", "M", std::nullopt));
    ASSERT_TRUE(report_toast_size(context(), "toast_0", 400, 100));
    EXPECT_FALSE(capture_->contains(log::Level::info, "app_lib",
                                    "Positioning toast 'toast_0' at (1500, 922) on monitor 1920x1080 (scale: 1, "
                                    "taskbar: 48px, stack index: 0)"));
    capture_->clear();
    reposition_toasts(*shell_, {"toast_0"});
    EXPECT_THAT(capture_->texts("app_lib"), ElementsAre("Repositioning 1 toast windows"));
}

}  // namespace
}  // namespace odb::ha
