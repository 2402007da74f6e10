#pragma once

#include <chrono>

#include "app/application.h"

namespace odb::shell {

// The whole of what ending the program may take, past which what still runs
// is left to end with the process.
inline constexpr auto kShutdownBound = std::chrono::milliseconds(3000);

// How long the ending waits for the running cameras' placeholder renders
// (FFmpeg, side by side) before it goes on with the rest of its bound.
inline constexpr auto kPlaceholderRenderShare = std::chrono::milliseconds(1500);

// The one ending of the program, whatever asked for it (Quit, a restart, a
// termination signal), on the main thread: the running virtual cameras get
// their placeholder frames, the services are stopped (the last started
// first), and the child processes that must not outlive the program are
// ended, all within kShutdownBound. Runs once: false for every later call,
// which does nothing.
// Tests on a loaded machine give the renders more than their share.
bool shut_down(app::Application& app, std::chrono::milliseconds placeholder_renders = kPlaceholderRenderShare);

// shut_down(), then the shell's loop ends and the process exits with `code`.
void end_program(app::Application& app, int code);

}  // namespace odb::shell
