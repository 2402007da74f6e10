#pragma once

#include <string>
#include <vector>

namespace odb::shell {

// What --help prints: the program's own options, one line each.
std::string help_text();

// True when the arguments ask for the help text: the program then prints
// it and ends before anything else runs (no single-instance guard, no log).
bool asks_for_help(const std::vector<std::string>& arguments);

}  // namespace odb::shell
