#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace odb::vcam {

// One external player and how it is asked for a stream.
struct Player {
    std::string display_name;  // in "Opening stream in {}: {}"
    std::string program;       // the name on PATH and in the fixed folders
    std::vector<std::string> options;  // before the address
    // The file names its Flatpak exports under (none: it has no Flatpak).
    std::optional<std::string> flatpak_name;
    std::optional<std::string> launch_failure_text;  // "...: {}"; none: the not-found text
    std::string not_found_text;
};

const Player& vlc_player();
const Player& mpv_player();
const Player& ffplay_player();

// Where a player is looked for after PATH: a desktop session may start the
// program with a PATH that lacks them.
struct PlayerFolders {
    std::vector<std::filesystem::path> program_folders;  // /usr/bin, /snap/bin
    std::vector<std::filesystem::path> flatpak_folders;  // system and user exports
    // The standard ones, the user's Flatpak exports under the data home.
    static PlayerFolders standard();
};

// The player's executables in the order they are tried: the name on PATH,
// then each existing fixed place.
std::vector<std::filesystem::path> player_candidates(const Player& player, const PlayerFolders& folders);

// open_stream_in_*: starts the first candidate with the options and the
// address as one argument, and neither waits for it nor keeps it (it is
// reaped when it ends).
Result<void> open_stream_in_player(const Player& player, std::string_view url, const PlayerFolders& folders);

}  // namespace odb::vcam
