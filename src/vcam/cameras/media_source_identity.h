#pragma once

// What makes a process the media source of one camera: the camera it was
// started for (its node name and frame file among its arguments) and, where
// known, when it started. Neither changes when the program's file is
// replaced by an upgrade or a rebuild, as the executable's inode does.
// Where they are found: media_source_finder.h.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/session_process.h"

namespace odb::vcam {

// Before the camera's key in its node name: "orvanta-vcam.KEY".
inline constexpr std::string_view kNodePrefix = "orvanta-vcam.";

// What the camera's media source is started with.
struct MediaSourceCamera {
    std::string friendly_name;  // as the scene names it
    std::string description;    // what the node shows: the friendly name, cut to kDescriptionLimit
    std::string node_name;
    std::filesystem::path program;
    std::filesystem::path frame_file;
    std::filesystem::path record;  // the media source's record: a hint for people, never read to decide
    std::filesystem::path log_file;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

// The camera of `key` in `folder`, started from `program`: its node name and
// its files. The size and names are the caller's to fill in.
MediaSourceCamera camera_of_key(const std::filesystem::path& program, const std::filesystem::path& folder,
                                const std::string& key);

// Readiness is told on the descriptor the start hands down
// (platform::kHandedDescriptor).
std::vector<std::string> media_source_arguments(const MediaSourceCamera& camera);

// One media source process: its pid and, where it could be read, its start
// time (clock ticks since boot; with the pid, unique until the next boot).
struct MediaSourceProcess {
    pid_t pid = 0;
    std::optional<std::uint64_t> start_time;
};

// The process with its start time read now; none once it has gone.
std::optional<MediaSourceProcess> media_source_process(pid_t pid);

}  // namespace odb::vcam
