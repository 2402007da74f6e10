#pragma once

namespace odb::shell {

// The process entry: single-instance guard, logging, the desktop shell
// (GTK, or headless with --headless), the program's callbacks, then the
// event loop until the program exits. Returns the exit code.
int run(int argc, char** argv);

}  // namespace odb::shell
