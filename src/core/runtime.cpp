/*
 * Runs tasks three ways: a fixed worker pool draining one FIFO queue, a timer thread that hands
 * due tasks to that pool, and a fresh thread per blocking task. Every task passes through
 * run_guarded, so an exception is logged instead of ending the program. A timer and its handle
 * share one claimed flag, and whichever of the timer thread and cancel sets it first decides
 * whether the task runs. Shutdown stops timers, then workers, then blocking threads.
 */
#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "core/log.h"

namespace odb {

namespace {
// A task that throws must not end the program with it.
void run_guarded(const Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error("app_lib", "A task ended with an exception: {}", e.what());
    } catch (...) {
        log::error("app_lib", "A task ended with an unknown exception");
    }
}
}  // namespace

// Owned by both the handle and the timer map, so either side still finds the task and flag after
// the other has let go.
struct TimerHandle::Shared {
    Task task;
    std::atomic<bool> claimed{false};  // set by whoever runs or cancels it first
};

bool TimerHandle::cancel() {
    if (!shared_)
        return false;
    bool expected = false;
    // Fails and returns false once the timer thread has claimed the timer, so a timer already
    // handed to the pool reports false.
    return shared_->claimed.compare_exchange_strong(expected, true);
}

std::size_t Runtime::default_worker_count() {
    // hardware_concurrency may report 0 when unknown; the floor keeps at least four workers, so 2
    // cores still give 4.
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers) {
    workers_.reserve(workers);
    // Zero requested workers still yields one, so spawned tasks always have a thread to run them.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i)
        workers_.emplace_back([this] { worker_loop(); });
    timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(timer_mutex_);
        timers_stopping_ = true;
    }
    timer_changed_.notify_all();
    // The timer thread is joined first, so pending timers are dropped rather than run, and it
    // cannot spawn onto a stopping pool.
    timer_thread_.join();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& worker : workers_)
        worker.join();
    // Joined outside the lock: each blocking thread takes it as its last step.
    std::vector<std::pair<std::thread, std::shared_ptr<bool>>> blocking;
    {
        std::lock_guard lock(blocking_mutex_);
        blocking.swap(blocking_threads_);
    }
    for (auto& [thread, done] : blocking)
        thread.join();
}

void Runtime::spawn(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    work_ready_.notify_one();
}

void Runtime::spawn_blocking(Task task) {
    reap_blocking_threads();
    auto done = std::make_shared<bool>(false);
    std::lock_guard lock(blocking_mutex_);
    // `done` is written under blocking_mutex_ so the reaper reads it safely.
    std::thread thread([this, task = std::move(task), done] {
        run_guarded(task);
        std::lock_guard inner(blocking_mutex_);
        *done = true;
    });
    blocking_threads_.emplace_back(std::move(thread), std::move(done));
}

void Runtime::reap_blocking_threads() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(blocking_mutex_);
        auto it = std::partition(blocking_threads_.begin(), blocking_threads_.end(),
                                 [](const auto& entry) { return !*entry.second; });
        for (auto i = it; i != blocking_threads_.end(); ++i)
            finished.push_back(std::move(i->first));
        blocking_threads_.erase(it, blocking_threads_.end());
    }
    for (auto& thread : finished)
        thread.join();
}

TimerHandle Runtime::run_after(std::chrono::milliseconds delay, Task task) {
    auto shared = std::make_shared<TimerHandle::Shared>();
    shared->task = std::move(task);
    {
        std::lock_guard lock(timer_mutex_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, shared);
    }
    timer_changed_.notify_all();
    return TimerHandle(shared);
}

void Runtime::worker_loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Returns only once stopping and the queue is drained, so tasks queued before
            // destruction still run.
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        run_guarded(task);
    }
}

void Runtime::timer_loop() {
    std::unique_lock lock(timer_mutex_);
    while (!timers_stopping_) {
        if (timers_.empty()) {
            timer_changed_.wait(lock);
            continue;
        }
        auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // Wakes early when run_after adds a timer, then rechecks the earliest due time.
            timer_changed_.wait_until(lock, due);
            continue;
        }
        auto shared = timers_.begin()->second;
        timers_.erase(timers_.begin());
        bool expected = false;
        if (shared->claimed.compare_exchange_strong(expected, true))
            spawn([shared] { shared->task(); });
    }
}

}  // namespace odb
