#pragma once

// File helpers shared by the configuration stores.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::config::files {

// Whether the entry's metadata can be read (a directory counts), or it is a
// link loop: that is there too, and reading it then fails.
bool entry_exists(const std::filesystem::path& path);

// The most a configuration file may hold; a larger one is refused unread.
inline constexpr std::size_t kMaxTextFileBytes = 4u << 20;

// The whole file as UTF-8 text: only a regular file of at most
// kMaxTextFileBytes, opened without blocking. Errors carry the system's text
// ("Is a directory (os error 21)"), "not a regular file", "the file is larger
// than 4 MiB" or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates the folder and any missing parents; an existing folder is fine.
Result<void> create_folder_all(const std::filesystem::path& path);

// The per-user settings folder, lanternpost-app under the XDG config home
// (not created here).
Result<std::filesystem::path> user_settings_folder();

// Replaces the file's whole content atomically, one save of a path at a
// time, in the order asked. A new file gets `new_file_mode`. Temporary files
// an earlier, interrupted save of the path left behind are removed first.
Result<void> save_file(const std::filesystem::path& path, std::string_view content, mode_t new_file_mode = 0644);

}  // namespace odb::config::files
