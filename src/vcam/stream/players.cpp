/*
 * Finds a player's executable and starts it on a stream address. player_candidates lists the name
 * found on PATH, then each existing file in the fixed program folders and, for players with a
 * Flatpak name, the Flatpak export folders, without repeats. open_stream_in_player checks the
 * address, starts the first candidate (or the bare name when none exists) with the player's
 * options before the address, and turns a failure into that player's message. The three Player
 * descriptions are built once and live for the whole program, so references to them may be kept.
 */
#include "vcam/stream/players.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "vcam/stream/stream_url.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";

// Any error while checking, such as a folder that may not be read, counts as absent.
bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

Result<void> start_player(const std::filesystem::path& program, const Player& player, std::string_view url) {
    std::vector<std::string> arguments = player.options;
    arguments.emplace_back(url);
    // Its output is a player's chatter (mpv rewrites a status line many
    // times a second), which the log has no room for.
    auto started = platform::Process::start({
        .program = program.string(),
        .arguments = std::move(arguments),
        .output = platform::ProcessOutput::discard,
        .log_target = kTarget,
    });
    if (!started)
        return std::unexpected(started.error());
    return {};
}

}  // namespace

const Player& vlc_player() {
    // A function-local static, built on the first call; stream_commands.cpp keeps its address in
    // each player command.
    static const Player player{
        .display_name = "VLC",
        .program = "vlc",
        .options = {},
        .flatpak_name = "org.videolan.VLC",
        .launch_failure_text = "Failed to launch VLC: {}",
        .not_found_text = "VLC not found. Please install VLC media player.",
    };
    return player;
}

const Player& mpv_player() {
    static const Player player{
        .display_name = "mpv",
        .program = "mpv",
        .options = {"--no-cache", "--untimed", "--no-demuxer-thread", "--video-sync=audio", "--vd-lavc-threads=1"},
        .flatpak_name = "io.mpv.Mpv",
        .launch_failure_text = "Failed to launch mpv: {}",
        .not_found_text = "mpv not found. Please install mpv media player.",
    };
    return player;
}

const Player& ffplay_player() {
    static const Player player{
        .display_name = "FFplay",
        .program = "ffplay",
        .options = {"-rtsp_transport", "tcp", "-fflags", "nobuffer", "-flags", "low_delay", "-framedrop"},
        .flatpak_name = std::nullopt,
        .launch_failure_text = std::nullopt,
        .not_found_text = "FFplay not found. Please install FFmpeg and add it to your PATH.",
    };
    return player;
}

PlayerFolders PlayerFolders::standard() {
    PlayerFolders folders{
        .program_folders = {"/usr/bin", "/snap/bin"},
        .flatpak_folders = {"/var/lib/flatpak/exports/bin"},
    };
    // Without a data home, only the system export folder is searched.
    if (auto data = platform::data_home())
        folders.flatpak_folders.push_back(*data / "flatpak/exports/bin");
    return folders;
}

std::vector<std::filesystem::path> player_candidates(const Player& player, const PlayerFolders& folders) {
    std::vector<std::filesystem::path> candidates;
    // The PATH hit comes first and is not checked for existence here; fixed places are skipped
    // only when they equal it as written, so the same file reached through another spelling may
    // appear twice.
    if (auto on_path = platform::find_program(player.program))
        candidates.push_back(*on_path);
    auto add_existing = [&](const std::filesystem::path& path) {
        if (path_exists(path) && std::ranges::find(candidates, path) == candidates.end())
            candidates.push_back(path);
    };
    for (const auto& folder : folders.program_folders)
        add_existing(folder / player.program);
    if (player.flatpak_name)
        for (const auto& folder : folders.flatpak_folders)
            add_existing(folder / *player.flatpak_name);
    return candidates;
}

Result<void> open_stream_in_player(const Player& player, std::string_view url, const PlayerFolders& folders) {
    // The log masks the logins of every address it is given.
    log::info(kTarget, "Opening stream in {}: {}", player.display_name, url);
    TRY(check_player_url(url));
    auto candidates = player_candidates(player, folders);
    bool found = !candidates.empty();
    // Nothing found: the bare name still goes to the program search, whose
    // failure says why.
    auto started = start_player(found ? candidates.front() : std::filesystem::path(player.program), player, url);
    if (started)
        return {};
    // With a candidate found, a player with its own launch text reports the start error through
    // it; the text must hold one {}, as fmt reads it at run time. Otherwise, when nothing was
    // found or for FFplay, which has no such text, the not-found text is returned, and for FFplay
    // the real error goes only to the log.
    if (found && player.launch_failure_text)
        return fail(fmt::format(fmt::runtime(*player.launch_failure_text), started.error().message()));
    if (!player.launch_failure_text)
        log::error(kTarget, "Failed to launch {}: {}", player.program, started.error().message());
    return fail(player.not_found_text);
}

}  // namespace odb::vcam
