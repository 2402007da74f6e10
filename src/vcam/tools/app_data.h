#pragma once

#include <filesystem>

#include "app/application.h"
#include "core/error.h"

namespace odb::vcam {

// The application-data folder as the shell resolves it, created on every
// call: the scene model and the placeholder images live here.
Result<std::filesystem::path> resolve_app_data_dir(app::Application& app);

// Its "bin" folder, where downloaded tools go; created too.
Result<std::filesystem::path> ensure_bin_dir(app::Application& app);

}  // namespace odb::vcam
