#pragma once

#include <filesystem>

#include "core/error.h"

namespace odb::platform {

// The XDG base folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_RUNTIME_DIR),
// with their standard defaults under $HOME. Nothing is created here.
Result<std::filesystem::path> config_home();
Result<std::filesystem::path> data_home();
Result<std::filesystem::path> runtime_dir();

// The running executable (/proc/self/exe, without a " (deleted)" suffix).
Result<std::filesystem::path> executable_path();

// The program's folders: the app-data folder (io.orvanta.deskbridge under
// the data home) and its logs folder.
Result<std::filesystem::path> app_data_folder();
Result<std::filesystem::path> log_folder();

}  // namespace odb::platform
