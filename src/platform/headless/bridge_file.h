#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace odb::platform::headless {

// Puts `content` at `path` as a new regular file of mode 0600, whatever the
// name held before: a link there is replaced, never followed, so its target
// is never written and no old file lends the new one its mode. Readers see
// no file or the whole content. The folder is created when missing.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace odb::platform::headless
