#pragma once

#include "shell/commands/update_commands.h"

namespace odb::shell {

// The process entry: single-instance guard, logging, the desktop shell
// (GTK, or headless with --headless), the program's callbacks, then the
// event loop until the program exits. Returns the exit code. `updates` is
// the updater's part of the application description.
int run(int argc, char** argv, UpdateDeployment updates = built_in_update_deployment());

}  // namespace odb::shell
