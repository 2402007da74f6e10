#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "shell/updater/updater.h"

namespace odb::updater {

// Ends the program and starts the installed one; returns only on failure.
using RestartHook = std::function<Result<void>()>;

// The body of `check_for_updates`: the JSON text of the reply (null, or
// {current_version, new_version, body}), or the error reply text.
Result<std::string> check_for_updates(const UpdaterSettings& settings);

// The body of `install_update`: checks again, downloads, verifies, installs
// and restarts. An error is the reply text; success only comes back when
// `restart` returned without ending the process.
Result<void> install_update(const UpdaterSettings& settings, const RestartHook& restart);

}  // namespace odb::updater
