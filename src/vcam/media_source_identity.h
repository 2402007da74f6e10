#pragma once

// What makes a process the media source of one camera: the camera it was
// started for (its node name and frame file among its arguments) and, where
// known, when it started. Neither changes when the program's file is
// replaced by an upgrade or a rebuild, as the executable's inode does.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/session_process.h"

namespace odb::vcam {

// What the camera's media source is started with.
struct MediaSourceCamera {
    std::string friendly_name;  // as the scene names it
    std::string description;    // what the node shows: the friendly name, cut to kDescriptionLimit
    std::string node_name;
    std::filesystem::path program;
    std::filesystem::path frame_file;
    std::filesystem::path record;  // the camera's record (camera_record.h)
    std::filesystem::path log_file;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

// The camera of `key` in `folder`, started from `program`: its node name and
// its files. The size and names are the caller's to fill in.
MediaSourceCamera camera_of_key(const std::filesystem::path& program, const std::filesystem::path& folder,
                                const std::string& key);

std::vector<std::string> media_source_arguments(const MediaSourceCamera& camera);

// One media source process: its pid and, where it could be read, its start
// time (clock ticks since boot; with the pid, unique until the next boot).
struct MediaSourceProcess {
    pid_t pid = 0;
    std::optional<std::uint64_t> start_time;
};

// The process with its start time read now; none once it has gone.
std::optional<MediaSourceProcess> media_source_process(pid_t pid);

// Whether the process runs this camera's media source: started when it was
// (where that is known) and with the camera's node name and frame file.
bool runs_media_source(const MediaSourceProcess& process, const MediaSourceCamera& camera);

// A handle on the media source while the process runs it; none otherwise.
// The handle is opened before the check and the process still runs after
// it, so the check was of the process the handle names: a signal sent
// through it reaches this camera's media source or nothing.
std::optional<platform::ProcessHandle> media_source_handle(const MediaSourceProcess& process,
                                                           const MediaSourceCamera& camera);

}  // namespace odb::vcam
