/*
 * Exercises Runtime's worker pool and timers, waiting on promises, latches and atomics so that
 * each test waits for a real event, not a fixed sleep. A timer from run_after returns a handle
 * whose cancel reports whether it stopped a run that was still pending. Work given to
 * spawn_blocking must not keep spawn's tasks from running, and a runtime built with 4 must run
 * four tasks at once.
 */
#include "core/runtime.h"

#include <atomic>
#include <future>
#include <latch>

#include <gtest/gtest.h>

namespace odb {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, TimersRunOnceUnlessCancelled) {
    Runtime runtime(2);
    std::promise<void> ran;
    std::atomic<int> cancelled_runs = 0;
    // Due late enough that the cancel below always comes first, even when
    // a loaded machine holds this thread back for a while.
    auto cancelled = runtime.run_after(1s, [&] { ++cancelled_runs; });
    // This timer is due 50 ms after the cancelled one. Once it has run, the cancelled timer's due
    // time has passed, so cancelled_runs is checked only after the cancelled timer would have
    // fired.
    runtime.run_after(1s + 50ms, [&] { ran.set_value(); });
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel()) << "a second cancel has nothing left to cancel";
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancelled_runs, 0);
}

TEST(RuntimeTest, ATimerThatRanCannotBeCancelled) {
    Runtime runtime(1);
    std::promise<void> ran;
    auto timer = runtime.run_after(0ms, [&] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_FALSE(timer.cancel());
}

// With 1 as the argument and two blocking tasks parked on the shared future, the short task can
// only run if blocking work does not occupy the pool. Releasing the future at the end lets both
// parked tasks finish, so neither is left waiting.
TEST(RuntimeTest, BlockingWorkDoesNotStarveThePool) {
    Runtime runtime(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    runtime.spawn_blocking([released] { released.wait(); });
    runtime.spawn_blocking([released] { released.wait(); });
    std::promise<void> short_task;
    runtime.spawn([&] { short_task.set_value(); });
    EXPECT_EQ(short_task.get_future().wait_for(5s), std::future_status::ready);
    release.set_value();
}

TEST(RuntimeTest, TasksRunConcurrentlyOnThePool) {
    Runtime runtime(4);
    std::latch all_running(4);
    std::atomic<int> done = 0;
    for (int i = 0; i < 4; ++i)
        runtime.spawn([&] {
            all_running.arrive_and_wait();  // deadlocks unless four run at once
            ++done;
        });
    while (done < 4)
        std::this_thread::sleep_for(1ms);
    SUCCEED();
}

}  // namespace
}  // namespace odb
