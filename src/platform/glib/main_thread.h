#pragma once

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace odb::platform::glib {

// The thread that runs the GLib main context of the shell. Set once by the
// shell before its loop starts.
void set_main_thread(std::thread::id id);
bool on_main_thread();

// Runs `task` on the default main context without waiting.
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread and waits for its result; on the main
// thread itself it runs directly, so it can never wait on itself.
template <class F>
auto run_on_main(F&& task) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread())
        return task();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_to_main([promise, task = std::forward<F>(task)]() mutable {
        if constexpr (std::is_void_v<R>) {
            task();
            promise->set_value();
        } else {
            promise->set_value(task());
        }
    });
    return future.get();
}

}  // namespace odb::platform::glib
