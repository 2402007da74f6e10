#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace odb::updater {

// Puts `package` (the new executable) in place of `executable`: written
// beside it as a temporary file with the old file's mode, fsynced, and
// renamed over it, so every failure leaves the old executable as it was.
// The running process keeps its old image until it execs the new one.
Result<void> install_executable(const std::filesystem::path& executable, std::string_view package);

}  // namespace odb::updater
