#pragma once

// Where the media sources of our cameras are: found by looking at the
// processes themselves, never by the files of the camera folder, which
// anything may remove, garble or replace. A media source of ours runs our
// media source's program (its executable, /proc/PID/exe, is the program's
// path: an upgrade that replaced the file there still counts; its argv[0]
// names the program too), for this user, with a camera's node name and its
// frame file in the camera folder. Arguments alone are no proof: any
// program may copy them (exec -a) or rewrite them later. The folder is compared as the place it names
// (a link or a doubled slash on the way is the same place; a folder made
// again there is the same folder), never as text.
//
// A look that could not be made (no pidfd to be had, /proc unreadable) is
// "cannot tell": its caller starts nothing beside it, deletes nothing on it
// and asks again after a pause.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/session_process.h"
#include "vcam/cameras/media_source_identity.h"

namespace odb::vcam {

// The pause before a look that could not be made is tried again.
inline constexpr std::chrono::milliseconds kAskAgainPause{1000};

enum class Finding { ours, not_ours, cannot_tell };

struct MediaSourceCheck {
    Finding finding = Finding::not_ours;
    // With ours: opened before the look, and the process ran after it.
    std::optional<platform::ProcessHandle> handle;
};

// Whether the process runs this camera's media source (started when it was,
// where that is known).
MediaSourceCheck check_media_source(const MediaSourceProcess& process, const MediaSourceCamera& camera);

struct FoundMediaSource {
    MediaSourceProcess process;
    std::string key;  // of the camera it runs
    platform::ProcessHandle handle;
};

struct MediaSourceSearch {
    std::vector<FoundMediaSource> found;
    // False when some process could not be told: it may be one more.
    bool complete = true;
};

// Every media source of ours with a frame file in `folder`, run from
// `program`.
MediaSourceSearch find_media_sources(const std::filesystem::path& program, const std::filesystem::path& folder);

// Those of one camera; not complete when none is found but the camera's
// frame file is held by a media source /proc does not show (another pid
// namespace's).
MediaSourceSearch find_media_sources(const MediaSourceCamera& camera);

// Whether two spellings name the same folder: the same place once links
// are followed and the text made plain, where the folder is or was.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace odb::vcam
