#pragma once

#include <functional>

namespace odb::platform::glib {

// Calls `handler` on the main loop each time the process receives SIGTERM
// or SIGINT (a desktop session ending, a service manager stopping us,
// Ctrl-C), in place of the default of ending at once. Install before the
// loop runs; a later call replaces the handler.
void on_termination_signals(std::function<void()> handler);

}  // namespace odb::platform::glib
