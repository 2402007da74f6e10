#pragma once

// Where the media sources of our cameras are: found by looking at the
// processes themselves, never by the files of the camera folder, which
// anything may remove, garble or replace. A media source of ours is a
// process of this user whose arguments name the media source program
// (argv[0]), a camera's node name and its frame file in the camera folder,
// and that serves that camera: it holds the camera's frame file open (the
// file there now, or one of that name there that was removed or made anew
// since), whichever copy, build or version of the program started it and
// wherever its file now lies; or it runs the program at this run's path
// (before it has opened the file). Arguments alone are no proof: any
// program may copy them (exec -a) or rewrite them later. The folder is
// compared as the place it names (a link or a doubled slash on the way is
// the same place; a folder made again there is the same folder), never as
// text.
//
// A look that could not be made (no pidfd to be had, /proc unreadable) is
// "cannot tell": its caller starts nothing beside it, deletes nothing on it
// and asks again after a pause.
//
// Every caller (a creation, a removal, the keeper, the start-up sweep) asks
// one question of a camera, `media_source_presence`: ours (with the
// processes), none, or cannot tell (with the reason). A camera's frame file
// held by a media source while /proc shows none of the camera's is "cannot
// tell": a run in a pid namespace of its own does not see an earlier run's
// media sources, and neither starts one beside them nor removes their files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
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

enum class Presence { ours, none, cannot_tell };

// Whether a camera's media source runs, and so whether its files may go.
struct MediaSourcePresence {
    Presence answer = Presence::none;
    std::vector<FoundMediaSource> found;  // with ours
    std::optional<Error> why;             // with cannot_tell
    // With cannot_tell: a look that failed, which may tell when asked again
    // soon; a frame file held by a media source out of sight will not.
    bool may_tell_soon = false;
};

// The question for one camera.
MediaSourcePresence media_source_presence(const MediaSourceCamera& camera);
// The same answered from a search of the camera's folder (the start-up
// sweep asks it of every camera there with one search); the camera's
// media sources move from the search into the answer.
MediaSourcePresence presence_in(MediaSourceSearch& search, const MediaSourceCamera& camera);

// Whether two spellings name the same folder: the same place once links
// are followed and the text made plain, where the folder is or was.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace odb::vcam
