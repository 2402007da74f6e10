#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace odb {

using Task = std::function<void()>;

// A cancellable timer; cancelling after it ran, or twice, is harmless.
class TimerHandle {
public:
    TimerHandle() = default;
    // True when the timer had not run yet and will now never run.
    bool cancel();

private:
    friend class Runtime;
    struct Shared;
    explicit TimerHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// The program's task runtime: a fixed worker pool for command handlers and
// short tasks, one timer thread, and fresh threads for blocking work so a
// long wait never starves the pool.
class Runtime {
public:
    explicit Runtime(std::size_t workers = default_worker_count());
    ~Runtime();  // Finishes queued tasks, then joins every thread it owns.
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static std::size_t default_worker_count();

    // Runs `task` on a pool worker.
    void spawn(Task task);
    // Runs `task` on a thread of its own (audio, FFmpeg runs, lock waits).
    void spawn_blocking(Task task);
    // Runs `task` on a pool worker once `delay` has passed, unless cancelled.
    TimerHandle run_after(std::chrono::milliseconds delay, Task task);

    std::size_t worker_count() const { return workers_.size(); }

private:
    void worker_loop();
    void timer_loop();
    void reap_blocking_threads();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    std::mutex timer_mutex_;
    std::condition_variable timer_changed_;
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<TimerHandle::Shared>> timers_;
    bool timers_stopping_ = false;
    std::thread timer_thread_;

    std::mutex blocking_mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<bool>>> blocking_threads_;
};

}  // namespace odb
