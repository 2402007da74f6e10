#pragma once

// Start at login: an XDG autostart entry, LanternpostApp.desktop in
// $XDG_CONFIG_HOME/autostart, that runs the executable with no arguments.
// The error texts name the steps as the settings page has always shown
// them ("Failed to set autostart registry value: {}").

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::platform {

Result<std::filesystem::path> autostart_entry_path();

// One argument of an Exec line, quoted by the Desktop Entry rules so the
// launcher runs exactly this path: inside double quotes " ` $ \ get a
// backslash, then % is doubled and the key-file escapes (\\ \n \t \r) are
// applied. Refuses other control characters, which no entry can hold.
Result<std::string> desktop_exec_argument(std::string_view argument);

// The whole entry file for `executable`.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry (atomically; an existing entry is replaced).
// Errors: "Failed to open registry key: {}" (the folder), "Failed to set
// autostart registry value: {}" (the file).
Result<void> enable_autostart(const std::filesystem::path& executable);

// Removes the entry; a missing entry is success. Errors: "Failed to open
// registry key: {}", "Failed to delete autostart registry value: {}".
Result<void> disable_autostart();

}  // namespace odb::platform
