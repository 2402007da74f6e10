#include "vcam/cameras/media_source_finder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/file_descriptor.h"
#include "platform/process_facts.h"
#include "vcam/cameras/camera_folder.h"
#include "vcam/frames/frame_reader.h"

namespace odb::vcam {
namespace {

using platform::ProcessAnswer;
using platform::answer_of;

// What the wanted media source must be.
struct Wanted {
    std::filesystem::path program;  // as the kernel names a process's executable
    std::filesystem::path program_name;
    std::filesystem::path folder;
    std::optional<std::string> key;                // any camera's when none
    std::optional<std::uint64_t> start_time;      // any start when none
};

struct Seen {
    std::string key;
    std::uint64_t start_time = 0;
};

// Its arguments: our program, a node name and a frame file of one camera,
// the frame file in the folder.
std::optional<std::string> key_in_arguments(const std::vector<std::string>& arguments, const Wanted& wanted) {
    if (arguments.empty() || std::filesystem::path(arguments[0]).filename() != wanted.program_name)
        return std::nullopt;
    // Options and their values in pairs after the program: a value (the
    // description is the user's text) is never taken for an option.
    std::optional<std::string> node, frame_file;
    for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--node-name")
            node = arguments[i + 1];
        else if (arguments[i] == "--frame-file")
            frame_file = arguments[i + 1];
    }
    if (!node || !frame_file || !node->starts_with(kNodePrefix))
        return std::nullopt;
    std::string key(node->substr(kNodePrefix.size()));
    if (key.empty() || (wanted.key && key != *wanted.key))
        return std::nullopt;
    const std::filesystem::path frame(*frame_file);
    if (!frame.is_absolute() || frame.filename() != camera_file_names(key).frame_file ||
        !same_folder(frame.parent_path(), wanted.folder))
        return std::nullopt;
    return key;
}

// Whether it serves the camera's frame file: it holds the file there now,
// or one of that name in the folder, removed or made anew since (the
// folder removed, the writer's file replaced before it looked again).
ProcessAnswer serves_frame_file(pid_t pid, const std::filesystem::path& frame_file) {
    auto files = platform::read_process_open_files(pid);
    if (!files)
        return answer_of(files.error());
    struct stat there{};
    const bool present = ::lstat(frame_file.c_str(), &there) == 0;
    for (const auto& file : *files) {
        if (present && file.device == there.st_dev && file.inode == there.st_ino)
            return ProcessAnswer::yes;
        if (file.path.filename() == frame_file.filename() && same_folder(file.path.parent_path(), frame_file.parent_path()))
            return ProcessAnswer::yes;
    }
    return ProcessAnswer::no;
}

// One look at /proc/PID.
ProcessAnswer look(pid_t pid, const Wanted& wanted, Seen& seen) {
    auto owner = platform::read_process_owner(pid);
    if (!owner)
        return answer_of(owner.error());
    // Another user's media sources are never ours.
    if (*owner != ::geteuid())
        return ProcessAnswer::no;
    auto arguments = platform::read_process_arguments(pid);
    if (!arguments)
        return answer_of(arguments.error());
    auto key = key_in_arguments(*arguments, wanted);
    if (!key)
        return ProcessAnswer::no;
    // Any program may copy a media source's arguments, argv[0] included,
    // and rewrite them later; what it serves it cannot: this run's program
    // (a media source that has not opened its file yet), else the camera's
    // frame file held open, whichever copy of the program runs it.
    auto executable = platform::read_process_executable(pid);
    if (!executable && executable.error() == platform::LookFailure::gone)
        return ProcessAnswer::no;
    if (!executable || *executable != wanted.program) {
        auto serves = serves_frame_file(pid, wanted.folder / camera_file_names(*key).frame_file);
        if (serves == ProcessAnswer::no && !executable)
            return answer_of(executable.error());
        if (serves != ProcessAnswer::yes)
            return serves;
    }
    auto stat = platform::read_process_stat(pid);
    if (!stat)
        return answer_of(stat.error());
    if (stat->ended())
        return ProcessAnswer::no;
    if (wanted.start_time && stat->start_time != *wanted.start_time)
        return ProcessAnswer::no;
    seen = {*key, stat->start_time};
    return ProcessAnswer::yes;
}

// The program's path as /proc/PID/exe gives it: links followed, the text plain.
std::filesystem::path program_place(const std::filesystem::path& program) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(program, error);
    return (error ? program : resolved).lexically_normal();
}

std::string key_of(const MediaSourceCamera& camera) {
    return camera.node_name.starts_with(kNodePrefix) ? camera.node_name.substr(kNodePrefix.size()) : camera.node_name;
}

MediaSourceSearch search(const Wanted& wanted) {
    MediaSourceSearch result;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        result.complete = false;
        return result;
    }
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        std::string_view name(entry->d_name);
        pid_t pid = 0;
        auto [at, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc() && at == name.data() + name.size() && pid > 1 && pid != self)
            pids.push_back(pid);
    }
    ::closedir(proc);
    for (pid_t pid : pids) {
        // A first look without a handle: most processes are no media source
        // at all, and a handle each would cost a descriptor for nothing.
        Seen seen;
        auto first = look(pid, wanted, seen);
        if (first == ProcessAnswer::no)
            continue;
        auto checked = platform::check_process(pid, [&](pid_t) { return look(pid, wanted, seen); });
        if (checked.answer == ProcessAnswer::cannot_tell)
            result.complete = false;
        else if (checked.answer == ProcessAnswer::yes)
            result.found.push_back({{pid, seen.start_time}, seen.key, std::move(*checked.handle)});
    }
    return result;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto plain = [](const std::filesystem::path& path) {
        std::error_code error;
        auto resolved = std::filesystem::weakly_canonical(path, error);
        return (error ? path.lexically_normal() : resolved.lexically_normal()).string();
    };
    auto trimmed = [](std::string text) {
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    };
    return trimmed(plain(a)) == trimmed(plain(b));
}

MediaSourceCheck check_media_source(const MediaSourceProcess& process, const MediaSourceCamera& camera) {
    const Wanted wanted{program_place(camera.program), camera.program.filename(), camera.frame_file.parent_path(),
                        key_of(camera), process.start_time};
    Seen seen;
    auto checked = platform::check_process(process.pid, [&](pid_t pid) { return look(pid, wanted, seen); });
    switch (checked.answer) {
    case ProcessAnswer::yes:
        return {Finding::ours, std::move(checked.handle)};
    case ProcessAnswer::cannot_tell:
        return {Finding::cannot_tell, std::nullopt};
    case ProcessAnswer::no:
        break;
    }
    return {};
}

MediaSourceSearch find_media_sources(const std::filesystem::path& program, const std::filesystem::path& folder) {
    return search({program_place(program), program.filename(), folder, std::nullopt, std::nullopt});
}

namespace {

MediaSourceSearch find_media_sources_of(const MediaSourceCamera& camera) {
    return search({program_place(camera.program), camera.program.filename(), camera.frame_file.parent_path(),
                   key_of(camera), std::nullopt});
}

}  // namespace

MediaSourcePresence presence_in(MediaSourceSearch& search, const MediaSourceCamera& camera) {
    const auto key = key_of(camera);
    MediaSourcePresence presence;
    auto mine = std::ranges::stable_partition(search.found, [&](const FoundMediaSource& found) { return found.key != key; });
    for (auto& found : mine)
        presence.found.push_back(std::move(found));
    search.found.erase(mine.begin(), mine.end());
    if (!search.complete) {
        // Those it found are ours; some process it could not tell may be one more.
        presence.answer = Presence::cannot_tell;
        presence.why = Error("whether a media source of the camera runs could not be told");
        presence.may_tell_soon = true;
    } else if (!presence.found.empty()) {
        presence.answer = Presence::ours;
    } else if (frame_file_held(camera.frame_file)) {
        // None in /proc, yet the camera is held: a media source this look
        // cannot see (a run in another pid namespace started it).
        presence.answer = Presence::cannot_tell;
        presence.why = Error("its frame file is held by a media source this run cannot see");
    }
    return presence;
}

MediaSourcePresence media_source_presence(const MediaSourceCamera& camera) {
    auto search = find_media_sources_of(camera);
    return presence_in(search, camera);
}

}  // namespace odb::vcam
