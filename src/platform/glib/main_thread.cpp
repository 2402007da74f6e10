#include "platform/glib/main_thread.h"

#include <atomic>

#include <glib.h>

#include "core/guarded.h"

namespace odb::platform::glib {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}

void set_main_thread(std::thread::id id) { main_thread_id = id; }
bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> task) {
    auto* heap_task = new std::function<void()>(std::move(task));
    // Always queued: g_main_context_invoke would run the task at once in a
    // caller that owns (or can acquire) the context.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            guarded("main-thread task", [&] { (*static_cast<std::function<void()>*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        heap_task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace odb::platform::glib
