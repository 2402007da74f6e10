// Toast windows against an in-process headless shell: what the shell holds
// and what the log says, step by step.
#include "ha/toasts.h"

#include <algorithm>
#include <future>
#include <mutex>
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

// Fixture: each test starts a headless shell with a chosen primary monitor and shares one runtime,
// one log capture and one toast book across all its calls, so label numbering and the open list
// carry over from call to call within a test.
class ToastsTest : public testing::HeadlessShellTest {
protected:
    // Passing nullopt leaves the shell without a primary monitor, which the last test uses for the
    // taskbar fallback.
    void start(std::optional<platform::Monitor> monitor) {
        auto options = headless_options();
        options.primary_monitor = std::move(monitor);
        start_shell(std::move(options));
    }

    // Each call builds a fresh context over the same shell, runtime and book; only the times
    // differ, defaulting to ToastTimes{}.
    ToastContext context(ToastTimes times = {}) { return {*shell_, runtime_, book_, times}; }
    std::vector<std::string> active() { return book_.active_toasts->snapshot(); }
    platform::PhysicalPosition position(const std::string& label) { return *shell_->outer_position(label); }

    // Monitor in physical pixels at the origin; the taskbar is whatever the work area leaves below
    // it, 1080 − 1032 = 48 by default. At scale 1.25 the same panel is 1536x864 logical.
    static platform::Monitor full_hd(double scale = 1.0, std::uint32_t work_height = 1032) {
        platform::Monitor monitor;
        monitor.size = {1920, 1080};
        monitor.scale_factor = scale;
        monitor.work_area = {{0, 0}, {1920, work_height}};
        return monitor;
    }

    // What runs once a toast has had its turn (a notification's sound): it
    // notes whether the toast's window was there by then.
    std::function<void()> sound(std::string name, std::string label) {
        // Name and label are captured by value because the callback may run on a runtime worker
        // after this call returns; the window check runs when the sound fires, so the text records
        // that moment.
        return [this, name, label] {
            bool there = shell_->has_window(label);
            // Sounds may be recorded from worker threads while the test reads them, hence the lock
            // on both sides.
            std::lock_guard lock(sounds_mutex_);
            sounds_.push_back(fmt::format("{} ({})", name, there ? "window up" : "no window"));
        };
    }
    std::vector<std::string> sounds() {
        std::lock_guard lock(sounds_mutex_);
        // Returns a copy, so the caller's view cannot change under it.
        return sounds_;
    }

    // Closed by its timer, and out of the open list.
    bool auto_closed(const std::string& label) {
        // Polls for up to 60 s because the close comes from a timer on the runtime; both
        // conditions must hold, since the log line and the removal from the open list need not
        // land together.
        return testing::wait_until(
            [&] {
                auto open = active();
                return capture_->contains(log::Level::info, "app_lib", "Auto-closed toast window '" + label + "'") &&
                       std::find(open.begin(), open.end(), label) == open.end();
            },
            60s);
    }

    std::mutex sounds_mutex_;
    std::vector<std::string> sounds_;
    log::ScopedCapture capture_;
    // Two workers; the never-shown test blocks exactly worker_count() tasks to occupy them all.
    Runtime runtime_{2};
    // Book state: the next label number starting at 0, the labels of open toasts, and the turns
    // record whose unshown set is checked empty at the end of the lifetime test.
    ToastBook book_{make_shared_handle<std::uint32_t>(0u), make_shared_handle<std::vector<std::string>>(),
                    make_shared_handle<ToastTurns>()};
};

TEST_F(ToastsTest, AToastThatCannotBeBuiltLeavesNoSlotBehind) {
    start(full_hd());
    // The label the second toast will take is in use already.
    platform::WindowOptions taken;
    // Occupying toast_1 makes the second toast's window creation fail, since labels come from the
    // book's counter in order.
    taken.label = "toast_1";
    ASSERT_TRUE(shell_->create_window(taken));

    ASSERT_TRUE(create_toast_window(context(), "A", "a", std::nullopt));
    // The failed toast still used up number 1: the next success is toast_2, not toast_1.
    auto failed = create_toast_window(context(), "B", "b", std::nullopt, sound("B", "toast_1"));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Failed to create toast window: "));
    EXPECT_THAT(active(), ElementsAre("toast_0"));
    // The sound fires even though the toast failed; it sees "window up" only because the blocking
    // window holds the label toast_1.
    EXPECT_THAT(sounds(), ElementsAre("B (window up)")) << "a toast that cannot be opened keeps its sound";
    ASSERT_TRUE(create_toast_window(context(), "C", "c", std::nullopt));
    EXPECT_THAT(active(), ElementsAre("toast_0", "toast_2"));

    // Reported 400 wide and 100 high: x = 1920 − 400 − 20 = 1500, and y = 922 − 100 − 12 = 810,
    // one slot above the bottom slot at 922, so the failed toast left no gap.
    ASSERT_TRUE(report_toast_size(context(), "toast_2", 400, 100));
    EXPECT_EQ(position("toast_2"), (platform::PhysicalPosition{1500, 810})) << "the slot right above toast_0";
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib",
                                   "Toast window 'toast_2' created successfully, waiting for size report"));
}

TEST_F(ToastsTest, RestackingUsesEachToastsOwnHeightAndSkipsMissingWindows) {
    // 1000 physical of 1080 leaves an 80 physical taskbar, 64 logical at 1.25; the logical work
    // area ends at 864 − 64 = 800.
    start(full_hd(1.25, 1000));  // 80 physical = 64 logical
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(create_toast_window(context(), "T", "M", std::nullopt));
    ASSERT_TRUE(report_toast_size(context(), "toast_0", 400, 100));
    ASSERT_TRUE(report_toast_size(context(), "toast_1", 600, 100));
    ASSERT_TRUE(report_toast_size(context(), "toast_2", 500, 100));
    // Made taller after its report: the restack reads the real height.
    ASSERT_TRUE(shell_->set_size("toast_0", {500, 200}));

    capture_->clear();
    // toast_9 has no window: it counts in the three but gets no line and takes no height, so
    // toast_0 at index 1 still lands at the bottom: 800 − 10 − 160 = 630, where 160 is its 200
    // physical height over 1.25.
    reposition_toasts(*shell_, {"toast_9", "toast_0", "toast_2"});
    auto lines = capture_->texts("app_lib");
    EXPECT_THAT(lines, Contains("Repositioning 3 toast windows"));
    EXPECT_THAT(lines, Contains("Repositioning toast 'toast_0' to index 1 at y=630 (height: 160px)"));
    // Stacked above toast_0 with a 12 px gap: 630 − 12 − 100 = 518, using toast_2's reported
    // height of 100.
    EXPECT_THAT(lines, Contains("Repositioning toast 'toast_2' to index 2 at y=518 (height: 100px)"));
    // x = 1536 - width - 20, in logical pixels, then times 1.25.
    EXPECT_EQ(position("toast_0"), (platform::PhysicalPosition{1395, 788}));
    // toast_2 reported a width of 500: (1536 − 500 − 20) × 1.25 = 1270; 518 × 1.25 = 647.5 comes
    // out as 648.
    EXPECT_EQ(position("toast_2"), (platform::PhysicalPosition{1270, 648}));
}

TEST_F(ToastsTest, TheUsersCloseRestacksAndTheTimerDoesNotCloseAgain) {
    start(full_hd());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(create_toast_window(context(), "T", "M", std::nullopt));
    ASSERT_TRUE(report_toast_size(context(), "toast_0", 400, 100));
    ASSERT_TRUE(report_toast_size(context(), "toast_1", 400, 100));
    // The window is closed first and the handler told afterwards, as when a user closes it.
    ASSERT_TRUE(shell_->close_window("toast_0"));
    handle_toast_closed(context(), "toast_0");
    EXPECT_THAT(active(), ElementsAre("toast_1"));
    // With toast_0 gone, toast_1 drops from the second slot to the bottom one.
    EXPECT_EQ(position("toast_1"), (platform::PhysicalPosition{1500, 922}));

    // Both timers run out; only toast_1 is still there to close.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every 20 ms against one shared 30 s deadline rather than sleeping a fixed time, since
    // the timers run on the runtime.
    while (shell_->has_window("toast_1") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(shell_->has_window("toast_1"));
    // The window can vanish before the book is updated, so the removal line is awaited separately
    // under the same deadline.
    while (!capture_->contains(log::Level::info, "app_lib", "Removed 'toast_1' from active toasts, 0 toasts remaining") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(active().empty());
    auto lines = capture_->texts("app_lib");
    // Exactly one auto-close for toast_1, and none for toast_0 even though its timer also ran out.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Auto-closed toast window 'toast_1'"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Auto-closed toast window 'toast_0'"), 0);
}

TEST_F(ToastsTest, ABurstWaitsForPlacesAndEachToastOpensInTurn) {
    // A work height of 234 fits two toasts in this layout; the third and later requests are
    // queued, not built.
    start(full_hd(1.0, 234));  // room for two toasts
    // No page reports here: each toast closes at its unshown limit.
    const ToastTimes times{kToastLifetime, 2s};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(create_toast_window(context(times), "T" + std::to_string(i), "M", std::nullopt));
    // Only two labels were handed out; the later requests have no window yet.
    EXPECT_THAT(active(), ElementsAre("toast_0", "toast_1"));
    EXPECT_FALSE(shell_->has_window("toast_2"));
    // The three waiting are T2, T3 and T4, logged as the last one queues, with toast_0 and toast_1
    // open.
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib", "Toast 'T4 - M' waits for a free place (3 waiting, 2 open)"));

    // The user closes one: the oldest waiting toast takes its place at once.
    ASSERT_TRUE(shell_->close_window("toast_1"));
    // Closing one frees a place: the oldest waiting request, T2, is built as toast_2 within this
    // call, so the checks right after need no wait.
    handle_toast_closed(context(times), "toast_1");
    EXPECT_THAT(active(), ElementsAre("toast_0", "toast_2"));
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib",
                                   "Creating individual toast window 'toast_2': T2 - M (image: None)"));

    // The rest open as the limits close the earlier ones, in the order asked;
    // two opened together may close in either order.
    auto every_toast_removed = [&] {
        auto lines = capture_->texts("app_lib");
        // toast_1 is skipped because the user closed it, not a limit.
        for (int i : {0, 2, 3, 4}) {  // toast_1 was the user's
            auto removed = fmt::format("Removed 'toast_{}' from active toasts, ", i);
            // Only the prefix is matched, since the remaining count after the comma depends on the
            // close order.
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
        // Each label is built exactly once with its own title, T_i as toast_i, so the queue keeps
        // request order and never builds a toast twice.
        std::string created = fmt::format("Creating individual toast window 'toast_{}': T{} - M (image: None)", i, i);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), created), 1) << created;
        EXPECT_FALSE(shell_->has_window(fmt::format("toast_{}", i)));
    }
    for (const auto& line : lines)
        EXPECT_NE(line, "Repositioning 2 toast windows") << "never more open than the two places";
}

TEST_F(ToastsTest, AWaitingToastsSoundStartsWhenItsToastOpens) {
    // A work height of 122 fits a single toast.
    start(full_hd(1.0, 122));  // room for one toast
    ASSERT_TRUE(create_toast_window(context(), "A", "a", std::nullopt, sound("A", "toast_0")));
    ASSERT_TRUE(create_toast_window(context(), "B", "b", std::nullopt, sound("B", "toast_1")));
    EXPECT_THAT(active(), ElementsAre("toast_0"));
    // B's sound is held with its queued request, not run when B is requested.
    EXPECT_THAT(sounds(), ElementsAre("A (window up)")) << "B waits, and so does its sound";

    ASSERT_TRUE(shell_->close_window("toast_0"));
    // B is built inside the close handler, and its sound runs then, with its window present.
    handle_toast_closed(context(), "toast_0");
    EXPECT_THAT(active(), ElementsAre("toast_1"));
    EXPECT_THAT(sounds(), ElementsAre("A (window up)", "B (window up)"));
}

TEST_F(ToastsTest, TheLifetimeCountsFromTheShowing) {
    start(full_hd());
    // A 300 ms lifetime counted from the showing; the 10 min show limit never fires here.
    const ToastTimes times{300ms, 10min};
    ASSERT_TRUE(create_toast_window(context(times), "Slow page", "M", std::nullopt));
    ASSERT_TRUE(create_toast_window(context(times), "Quick page", "M", std::nullopt));
    // Only toast_1 is shown by a size report, so it alone starts its 300 ms.
    ASSERT_TRUE(report_toast_size(context(times), "toast_1", 400, 100));
    ASSERT_TRUE(auto_closed("toast_1"));
    // Built first, but not shown yet: its time has not begun.
    EXPECT_TRUE(shell_->has_window("toast_0"));
    EXPECT_THAT(active(), ElementsAre("toast_0"));

    // Shown now, toast_0 starts its own lifetime, which ends after toast_1's.
    ASSERT_TRUE(report_toast_size(context(times), "toast_0", 400, 100));
    // A second report places it again and starts no second lifetime.
    ASSERT_TRUE(report_toast_size(context(times), "toast_0", 400, 100));
    ASSERT_TRUE(auto_closed("toast_0"));
    EXPECT_FALSE(shell_->has_window("toast_0"));
    auto lines = capture_->texts("app_lib");
    // Index of the first matching line, or lines.size() if there is none, which fails the ordering
    // check.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("Auto-closed toast window 'toast_1'"), at("Auto-closed toast window 'toast_0'"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Auto-closed toast window 'toast_0'"), 1);
    // Every toast was shown, so none is left in the turns' unshown record.
    EXPECT_EQ(book_.turns->lock()->unshown.size(), 0u);
}

TEST_F(ToastsTest, AToastNeverShownClosesAtItsLimitAndAShownOneDoesNot) {
    start(full_hd());
    {
        // The pool is held while the first toast is built and shown, so its
        // limit cannot run before its showing, however slow this run is.
        std::promise<void> release;
        // A shared future lets every blocker task wait on the same promise.
        auto held = release.get_future().share();
        // One blocker per worker occupies the whole pool, so toast_0's 1 ms show limit cannot run
        // until after the size report below.
        for (std::size_t i = 0; i < runtime_.worker_count(); ++i)
            runtime_.spawn([held] { held.wait(); });
        ASSERT_TRUE(create_toast_window(context({10min, 1ms}), "Shown", "M", std::nullopt));
        ASSERT_TRUE(report_toast_size(context({10min, 1ms}), "toast_0", 400, 100));
        // Released with toast_0 already shown: its limit, when it runs, leaves it open.
        release.set_value();
    }
    // No report ever comes, so the 200 ms limit closes it and the warning gives the limit in
    // seconds.
    ASSERT_TRUE(create_toast_window(context({10min, 200ms}), "Never reported", "M", std::nullopt));
    ASSERT_TRUE(auto_closed("toast_1"));
    EXPECT_TRUE(capture_->contains(log::Level::warn, "app_lib", "Toast 'toast_1' was not shown within 0.2 s, closing it"));
    // A report that comes after the limit finds no window.
    ASSERT_TRUE(report_toast_size(context(), "toast_1", 400, 100));
    EXPECT_FALSE(shell_->has_window("toast_1"));

    EXPECT_TRUE(shell_->has_window("toast_0")) << "shown, it lives its lifetime";
    EXPECT_FALSE(capture_->contains(log::Level::warn, "app_lib", "Toast 'toast_0' was not shown within 0.001 s, closing it"));
}

TEST_F(ToastsTest, WithoutAMonitorTheTaskbarFallsBackAndNothingIsPlaced) {
    start(std::nullopt);
    // With no monitor the scale does not matter: the fallback 48 is returned as is, and a warning
    // is logged.
    EXPECT_EQ(get_taskbar_height(*shell_, 2.0), 48);
    EXPECT_TRUE(capture_->contains(log::Level::warn, "app_lib", "Failed to detect taskbar height, using fallback of 48px"));
    ASSERT_TRUE(create_toast_window(context(), "T", "M", std::nullopt));
    ASSERT_TRUE(report_toast_size(context(), "toast_0", 400, 100));
    // Without a monitor the report places nothing, so no positioning line with the full-HD numbers
    // appears.
    EXPECT_FALSE(capture_->contains(log::Level::info, "app_lib",
                                    "Positioning toast 'toast_0' at (1500, 922) on monitor 1920x1080 (scale: 1, "
                                    "taskbar: 48px, stack index: 0)"));
    capture_->clear();
    reposition_toasts(*shell_, {"toast_0"});
    // A restack without a monitor logs only its count line and moves no window.
    EXPECT_THAT(capture_->texts("app_lib"), ElementsAre("Repositioning 1 toast windows"));
}

}  // namespace
}  // namespace odb::ha
