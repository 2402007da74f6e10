#pragma once

// Start at login: an XDG autostart entry, LanternpostApp.desktop in
// $XDG_CONFIG_HOME/autostart, that runs the executable with no arguments in
// the working folder the entry was written from (config.toml and
// notifications.toml are read from there), through /bin/sh, which changes to
// that folder when it is still there and otherwise starts the program in the
// session's folder.
// The error texts name the steps as the settings page has always shown
// them ("Failed to set autostart registry value: {}").

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::platform {

Result<std::filesystem::path> autostart_entry_path();

// A text as a string value of a desktop entry, read back as exactly this
// text: the key-file escapes (\\ \n \t \r), and \s for a blank at either
// end, which readers trim. Refuses other control characters and text that is
// not UTF-8, which no entry can hold.
Result<std::string> desktop_string_value(std::string_view text);

// One argument of an Exec line, quoted by the Desktop Entry rules so the
// launcher runs exactly this path: inside double quotes " ` $ \ get a
// backslash, then % is doubled and the key-file escapes are applied.
Result<std::string> desktop_exec_argument(std::string_view argument);

// The whole entry file: `executable` run in `working_folder` when it exists.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable,
                                         const std::filesystem::path& working_folder);

// Writes the entry for the process's working folder (atomically; an existing
// entry is replaced). A folder the entry cannot hold is refused and leaves
// the old entry, rather than an entry that starts the program elsewhere.
// Errors: "Failed to open registry key: {}" (the folder), "Failed to set
// autostart registry value: {}" (the file).
Result<void> enable_autostart(const std::filesystem::path& executable);

// At a start: points the entry at `executable` and keeps all else of it, the
// folder it names above all (only a Settings change sets that: a folder
// missing at one login, on a drive not yet mounted, must not re-point it for
// good) and what a desktop added (Hidden=true). A missing entry is left
// missing: the desktop's own "off". True when the entry was rewritten; an
// entry of a form not ours is left as it is and told as an error.
Result<bool> follow_program_in_autostart(const std::filesystem::path& executable);

// Removes the entry; a missing entry is success. Errors: "Failed to open
// registry key: {}", "Failed to delete autostart registry value: {}".
Result<void> disable_autostart();

}  // namespace odb::platform
