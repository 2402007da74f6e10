#include "platform/glib/unix_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include "core/guarded.h"

namespace odb::platform::glib {
namespace {

std::function<void()>& termination_handler() {
    static std::function<void()> handler;
    return handler;
}

gboolean on_signal(gpointer) {
    guarded("termination signal", [] {
        if (auto& handler = termination_handler())
            handler();
    });
    return G_SOURCE_CONTINUE;
}

}  // namespace

void on_termination_signals(std::function<void()> handler) {
    static const bool installed = [] {
        g_unix_signal_add(SIGTERM, on_signal, nullptr);
        g_unix_signal_add(SIGINT, on_signal, nullptr);
        return true;
    }();
    (void)installed;
    termination_handler() = std::move(handler);
}

}  // namespace odb::platform::glib
