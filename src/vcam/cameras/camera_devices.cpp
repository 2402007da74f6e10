#include "vcam/cameras/camera_devices.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/pipewire_server.h"
#include "platform/session_process.h"
#include "vcam/cameras/camera_folder.h"
#include "vcam/cameras/media_source.h"
#include "vcam/cameras/media_source_finder.h"
#include "vcam/cameras/media_source_start.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/frame_processor.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";
constexpr auto kEndGrace = 5s;
// How long a PipeWire server is given to answer before a start.
constexpr auto kServerAnswerLimit = 2s;

// Looks that cannot tell are asked again this often before a removal or
// the sweep gives up (a removal holds the devices lock meanwhile).
constexpr int kPatientLooks = 4;

void end_if_ours(const MediaSourceProcess& process, const MediaSourceCamera& camera) {
    if (auto check = check_media_source(process, camera); check.handle)
        (void)check.handle->end(kEndGrace);
}

// The files (names in `folder`) and what was set aside in their place: a
// folder set aside is removed whole, never followed.
void remove_files_in(const CameraFolder& folder, const std::vector<std::string>& names) {
    const auto entries = folder.names();
    for (const auto& name : names) {
        folder.remove(name);
        for (const auto& entry : entries)
            if (is_set_aside_for(entry, name))
                folder.remove_whole(entry);
    }
}

// The camera folder as the folder rule allows it; none (told) when it is
// refused, none (quietly) when it is not there.
std::optional<CameraFolder> open_camera_folder(const std::filesystem::path& path) {
    auto folder = CameraFolder::open(path);
    if (folder)
        return std::move(*folder);
    std::error_code ignored;
    if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found)
        log::warn(kTarget, "The camera folder is not used: {}; nothing in it is removed", folder.error().message());
    return std::nullopt;
}

// A camera's files, all in the camera folder.
void remove_files(const std::vector<std::filesystem::path>& files) {
    if (files.empty())
        return;
    auto folder = open_camera_folder(files.front().parent_path());
    if (!folder)
        return;
    std::vector<std::string> names;
    for (const auto& file : files)
        names.push_back(file.filename().string());
    remove_files_in(*folder, names);
}

// A look asked again, a few times, while it cannot tell.
template <class Look>
auto patiently(Look look, bool (*told)(const decltype(look())&)) {
    for (int attempt = 1;; ++attempt) {
        auto answer = look();
        if (told(answer) || attempt == kPatientLooks)
            return answer;
        std::this_thread::sleep_for(kAskAgainPause / kPatientLooks);
    }
}

MediaSourceCheck check_patiently(const MediaSourceProcess& process, const MediaSourceCamera& camera) {
    return patiently([&] { return check_media_source(process, camera); },
                     +[](const MediaSourceCheck& check) { return check.finding != Finding::cannot_tell; });
}

MediaSourceSearch find_patiently(const std::filesystem::path& program, const std::filesystem::path& folder) {
    return patiently([&] { return find_media_sources(program, folder); },
                     +[](const MediaSourceSearch& search) { return search.complete; });
}

// The camera's presence, asked again a few times while a look that failed
// may tell soon; a frame file held out of sight is told at once.
MediaSourcePresence presence_patiently(const MediaSourceCamera& camera) {
    return patiently([&] { return media_source_presence(camera); },
                     +[](const MediaSourcePresence& presence) {
                         return presence.answer != Presence::cannot_tell || !presence.may_tell_soon;
                     });
}

// The start and its one retry; why it failed when no media source runs.
std::optional<MediaSourceProcess> start_media_source(const CameraSite& site, const MediaSourceCamera& camera,
                                                     std::optional<Error>& failure) {
    for (int attempt = 1;; ++attempt) {
        auto start = start_camera_and_wait(*site.starts, camera);
        if (start.listed || attempt == 2) {
            if (attempt == 1)
                log::info(kTarget, "Registered persistent virtual camera '{}' ({}x{}@{}fps)", camera.friendly_name,
                          camera.width, camera.height, camera.fps);
            else if (!start.listed)
                log::warn(kTarget, "Retry of the media source failed for '{}'", camera.friendly_name);
            // One still waiting for its node is kept (the keeper watches it),
            // but the camera does not run yet.
            if (!start.listed)
                failure = start.listed.error();
            return start.process;
        }
        log::info(kTarget, "Retrying: end + start media source for '{}'", camera.friendly_name);
        if (start.process)
            end_if_ours(*start.process, camera);
    }
}

// A media source of an earlier run gives way only to one known to start: a
// camera that worked is never lost to a start that fails. It is kept (and
// taken over) otherwise.
MediaSourceProcess replace_earlier(const CameraSite& site, const MediaSourceCamera& camera,
                                   const std::vector<FoundMediaSource>& earlier) {
    for (const auto& found : earlier)
        log::info(kTarget, "Found media source of an earlier run (pid {}) — removing stale camera and retrying",
                  found.process.pid);
    auto start = start_camera_and_wait(*site.starts, camera);
    const bool replaced = start.listed.has_value();
    if (replaced) {
        log::info(kTarget, "Re-created virtual camera '{}' after stale cleanup", camera.friendly_name);
    } else {
        if (start.process)
            end_if_ours(*start.process, camera);
        log::warn(kTarget, "Media source of '{}' could not be started anew; the one of the earlier run (pid {}) is kept",
                  camera.friendly_name, earlier.front().process.pid);
    }
    // All of them once replaced; else any beyond the one kept.
    for (std::size_t i = replaced ? 0 : 1; i < earlier.size(); ++i) {
        if (auto ended = earlier[i].handle.end(kEndGrace); !ended)
            log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
        else
            log::info(kTarget, "Removed stale virtual camera (pid {})", earlier[i].process.pid);
    }
    return replaced ? *start.process : earlier.front().process;
}

// Ends every media source of the camera found running; why one may still
// run (it could not be ended, or not every process be told).
std::optional<Error> end_found_media_sources(const MediaSourceCamera& camera) {
    auto presence = presence_patiently(camera);
    std::optional<Error> left;
    if (presence.answer == Presence::cannot_tell) {
        log::warn(kTarget, "Could not tell whether a media source of '{}' still runs; its files are kept",
                  camera.friendly_name);
        left = presence.why;
    }
    for (const auto& source : presence.found) {
        if (auto stopped = source.handle.end(kEndGrace); !stopped) {
            log::warn(kTarget, "Media source removal failed: {}", stopped.error().message());
            left = Error(fmt::format("its media source (pid {}) could not be ended", source.process.pid), stopped.error());
        } else {
            log::info(kTarget, "Media source ended (pid {})", source.process.pid);
        }
    }
    return left;
}

void name_this_thread(const char* name) {
    // The system keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace

std::string node_description(const std::string& friendly_name) {
    std::string_view text(friendly_name);
    text = text.substr(0, text.find('\0'));
    if (text.size() <= kDescriptionLimit)
        return std::string(text);
    std::size_t cut = kDescriptionLimit;
    // Back to the start of the sequence the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut));
}

std::optional<pid_t> VirtualCameraDevice::media_source_pid() const {
    return media_source ? media_source->pid() : std::nullopt;
}

VirtualCameraDevice::~VirtualCameraDevice() {
    log::info(kTarget, "Stopped virtual camera (camera remains in system)");
    if (stop && pending)
        stop_frame_processor(*stop, *pending);
    else if (stop)
        stop->store(true);
    // Left running, as a camera of an earlier run: the next start finds it.
    if (media_source)
        (void)media_source->retire();
}

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const CameraSite& site,
                                                                   const std::string& scene_id,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps) {
    const auto key = camera_key(scene_id);
    auto pending = std::make_shared<PendingFrameSlot>();
    auto camera = camera_of_key(site.media_source, site.folder, key);
    camera.friendly_name = friendly_name;
    camera.description = node_description(friendly_name);
    camera.width = width;
    camera.height = height;
    camera.fps = fps;

    // Each camera has a frame file of its own: one shared file would show
    // one scene's pictures in another and let two sizes reset each other.
    auto writer = std::make_shared<FrameWriterCell>(FrameFileSpec{camera.frame_file, width, height, fps});
    log::debug(kTarget, "Virtual camera node: {}", camera.node_name);

    std::optional<MediaSourceProcess> kept;
    std::optional<Error> not_started;
    // A scene's own media source of an earlier run, found by its process
    // whatever became of its record: replaced by one started anew.
    auto earlier = presence_patiently(camera);
    if (earlier.answer == Presence::cannot_tell) {
        log::warn(kTarget, "Could not tell whether a media source of '{}' already runs; none is started beside it",
                  friendly_name);
        not_started = earlier.why;
    } else if (auto server = platform::pipewire_server_version(kServerAnswerLimit);
               !server && server.error().kind() == ErrorKind::unreachable) {
        // Without a server no node can be listed: nothing is started to
        // wait for one (and to outlive a run that ends meanwhile beside the
        // earlier one). A client this process could not make is left to
        // the media source to tell.
        log::warn(kTarget, "Media source start failed for '{}': {}", friendly_name, server.error().message());
        not_started = server.error();
        if (!earlier.found.empty()) {
            kept = earlier.found.front().process;
            log::warn(kTarget,
                      "Media source of '{}' could not be started anew; the one of the earlier run (pid {}) is kept",
                      friendly_name, kept->pid);
        }
    } else if (earlier.found.empty()) {
        kept = start_media_source(site, camera, not_started);
    } else {
        kept = replace_earlier(site, camera, earlier.found);
    }

    auto device = std::make_shared<VirtualCameraDevice>();
    device->node_name = camera.node_name;
    device->files = camera_files(site.folder, key);
    device->writer = std::move(writer);
    device->pending = pending;
    device->stop = std::make_shared<std::atomic<bool>>(false);
    device->camera = camera;
    device->not_started = std::move(not_started);
    // Also without a media source: the keeper tries again at the long pause.
    device->media_source = std::make_shared<MediaSourceKeeper>(camera, kept, site.starts, site.restarts);
    try {
        std::thread([stop = device->stop, pending, cell = device->writer] {
            name_this_thread("vcam-frame-processor");
            run_frame_processor(stop, pending, cell);
        }).detach();
        device->media_source->start_watching();
    } catch (const std::system_error& error) {
        // No device is returned: the media source just started would be
        // nobody's to end.
        if (auto started = device->media_source->retire())
            end_if_ours(*started, camera);
        return fail(fmt::format("Failed to start the frame processor: {}", error.what()));
    }
    return device;
}

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const std::string& scene_id,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps) {
    auto media_source = TRY(register_media_source());
    auto folder = TRY(default_camera_folder());
    return create_virtual_camera(CameraSite{media_source, folder}, scene_id, friendly_name, width, height, fps);
}

Result<void> remove_virtual_camera_from_system(VirtualCameraDevice& device) {
    auto process = device.media_source ? device.media_source->retire() : std::nullopt;
    if (!process)
        log::warn(kTarget, "remove_virtual_camera_from_system: device has no media source process");
    // Why some of the camera may still run: then its files stay.
    std::optional<Error> left;
    if (process && device.camera) {
        switch (auto check = check_patiently(*process, *device.camera); check.finding) {
        case Finding::ours:
            if (auto stopped = check.handle->end(kEndGrace); stopped) {
                log::info(kTarget, "Media source ended (pid {})", process->pid);
            } else {
                log::warn(kTarget, "Media source removal failed: {}", stopped.error().message());
                left = Error(fmt::format("its media source (pid {}) could not be ended", process->pid), stopped.error());
            }
            break;
        case Finding::not_ours:
            log::info(kTarget, "Media source had already ended (pid {})", process->pid);
            break;
        case Finding::cannot_tell:
            log::warn(kTarget, "Could not tell whether the media source (pid {}) still runs; its files are kept",
                      process->pid);
            left = Error(fmt::format("whether its media source (pid {}) still runs could not be told", process->pid));
            break;
        }
    }
    // Any other of this camera's (one a creation could not end or could not
    // tell of) goes too.
    if (!left && device.camera)
        left = end_found_media_sources(*device.camera);
    if (left)
        return std::unexpected(std::move(*left));
    remove_files(device.files);
    log::info(kTarget, "Removed virtual camera from system");
    return {};
}

Result<void> remove_scene_camera(const CameraSite& site, const std::string& scene_id) {
    const auto key = camera_key(scene_id);
    auto camera = camera_of_key(site.media_source, site.folder, key);
    camera.friendly_name = scene_id;
    if (auto left = end_found_media_sources(camera))
        return std::unexpected(std::move(*left));
    remove_files(camera_files(site.folder, key));
    return {};
}

namespace {

// Where this program's media source is: media sources are told by the file
// they run (an upgrade may have replaced it, or removed it), and nothing is
// run to find them.
std::optional<CameraSite> own_camera_site() {
    auto folder = default_camera_folder();
    auto executable = platform::executable_path();
    if (!folder || !executable)
        return std::nullopt;
    const auto beside = executable->parent_path();
    auto program = find_media_source(beside).value_or(beside / kMediaSourceName);
    return CameraSite{std::move(program), std::move(*folder)};
}

}  // namespace

Result<void> remove_scene_camera(const std::string& scene_id) {
    if (auto site = own_camera_site())
        return remove_scene_camera(*site, scene_id);
    return {};
}

void remove_unowned_cameras(const CameraSite& site, const std::vector<std::string>& scene_ids) {
    std::set<std::string> owned;
    for (const auto& id : scene_ids)
        owned.insert(camera_key(id));
    // Only inside a folder the folder rule allows, through its descriptor:
    // a link there would have the sweep delete another folder's files. A
    // folder that is gone still leaves media sources to end.
    std::error_code ignored;
    auto folder = open_camera_folder(site.folder);
    if (!folder && std::filesystem::symlink_status(site.folder, ignored).type() != std::filesystem::file_type::not_found)
        return;
    // Found by process, with or without a record: a media source whose
    // record was lost is no less running.
    auto search = find_patiently(site.media_source, site.folder);
    if (!search.complete)
        log::warn(kTarget, "Could not tell every media source in '{}'; the files of unowned cameras are kept",
                  site.folder.string());
    // Every camera the folder or /proc shows that no scene owns, asked the
    // one question: its media sources are ended, and its files go only
    // once none may run.
    std::set<std::string> unowned;
    for (const auto& found : search.found)
        if (!owned.contains(found.key))
            unowned.insert(found.key);
    std::set<std::string> saved_through;
    if (folder) {
        for (const auto& name : folder->names()) {
            // A record's temporary that an ended media source left.
            if (auto of = temporary_target(name); of && camera_file_key(*of)) {
                saved_through.insert(*of);
                continue;
            }
            auto key = camera_file_key(name);
            if (!key)
                continue;
            // Set aside by an earlier run: nothing reads it.
            if (is_set_aside(name))
                folder->remove_whole(name);
            else if (!owned.contains(*key))
                unowned.insert(*key);
        }
    }
    std::map<std::string, bool> files_may_go;
    for (const auto& key : unowned) {
        auto presence = presence_in(search, camera_of_key(site.media_source, site.folder, key));
        bool may_go = presence.answer != Presence::cannot_tell;
        if (presence.answer == Presence::cannot_tell && search.complete)
            log::warn(kTarget, "Could not tell whether a media source of the camera {} runs ({}); its files are kept", key,
                      presence.why ? presence.why->message() : "");
        for (const auto& found : presence.found) {
            if (auto ended = found.handle.end(kEndGrace); !ended) {
                log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
                may_go = false;
                continue;
            }
            log::info(kTarget, "Ended the media source of a camera no scene owns (pid {})", found.process.pid);
        }
        files_may_go[key] = may_go;
    }
    if (!folder)
        return;
    for (const auto& file_name : saved_through)
        remove_stale_temporaries_in(folder->descriptor(), file_name);
    const auto names = folder->names();
    for (const auto& [key, may_go] : files_may_go) {
        if (!may_go)
            continue;
        std::vector<std::string> of_key;
        for (const auto& name : names)
            if (!is_set_aside(name) && camera_file_key(name) == key && !temporary_target(name))
                of_key.push_back(name);
        if (of_key.empty())
            continue;
        remove_files_in(*folder, of_key);
        log::info(kTarget, "Removed the files of a camera no scene owns: {}", key);
    }
}

void remove_unowned_cameras(const std::vector<std::string>& scene_ids) {
    if (auto site = own_camera_site())
        remove_unowned_cameras(*site, scene_ids);
}

}  // namespace odb::vcam
