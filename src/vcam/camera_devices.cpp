/*
 * Creates, keeps and removes virtual cameras, one per scene, each backed by a media source process
 * and a set of files in a camera folder. camera_key turns a scene id into a key, and the key names
 * the camera's frame file, record and log. create_virtual_camera clears what an earlier run left,
 * starts the media source (retrying once), and starts a detached frame-processor thread that
 * shares the stop flag, the pending slot and the writer cell with the device. The removal
 * functions end a process only when media_source_handle returns a handle for it, and delete files
 * once it has ended.
 */
#include "vcam/camera_devices.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/session_process.h"
#include "vcam/camera_record.h"
#include "vcam/frame_file.h"
#include "vcam/frame_processor.h"
#include "vcam/media_source.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";
// How long each end call waits for a media source.
constexpr auto kEndGrace = 5s;
// The longest scene id that is used unchanged as a key.
constexpr std::size_t kPlainKeyLimit = 64;

void end_if_ours(const MediaSourceProcess& process, const MediaSourceCamera& camera) {
    // A handle comes back only for the camera's own process, so a pid now used by another process
    // is left alone.
    if (auto handle = media_source_handle(process, camera))
        (void)handle->end(kEndGrace);
}

void remove_files(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

// The key of a camera's file in the folder: frame-KEY.bin, camera-KEY.pid,
// camera-KEY.log, or the media source's record being written, camera-KEY.pid.new.
std::optional<std::string> camera_file_key(const std::string& name) {
    auto between = [&](std::string_view head, std::string_view tail) -> std::optional<std::string> {
        // The key must be non-empty, so "camera-.pid" is not matched.
        if (name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail))
            return name.substr(head.size(), name.size() - head.size() - tail.size());
        return std::nullopt;
    };
    for (auto [head, tail] : {std::pair{"frame-", ".bin"}, std::pair{"camera-", ".pid"}, std::pair{"camera-", ".log"},
                              std::pair{"camera-", ".pid.new"}})
        if (auto key = between(head, tail))
            return key;
    return std::nullopt;
}

void name_this_thread(const char* name) {
    // The system keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace

std::string camera_key(const std::string& scene_id) {
    // Plain ids, made only of a–z, 0–9 and "-", are their own key.
    const bool plain = !scene_id.empty() && scene_id.size() <= kPlainKeyLimit &&
                       std::ranges::all_of(scene_id, [](unsigned char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (plain)
        return scene_id;
    std::string slug;
    // Each run of other characters becomes a single "-", with none at the start, and the loop
    // stops once the slug reaches 40 characters.
    for (unsigned char c : scene_id) {
        if (std::isalnum(c))
            slug += static_cast<char>(std::tolower(c));
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
        if (slug.size() >= 40)
            break;
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // Ids that differ only in what the slug drops still get keys of their own.
    std::uint32_t hash = 2166136261u;
    // 32-bit FNV-1a over the whole id, not just the slug. Plain keys never contain "_", so a
    // hashed key never equals a plain one.
    for (unsigned char c : scene_id)
        hash = (hash ^ c) * 16777619u;
    // For example, "My Scene!" gives the slug "my-scene" (its trailing "-" trimmed) and the key
    // "my-scene_" followed by eight hex digits.
    return fmt::format("{}_{:08x}", slug, hash);
}

std::string node_description(const std::string& friendly_name) {
    std::string_view text(friendly_name);
    // Stops at an embedded NUL, so the description holds only the text before it.
    text = text.substr(0, text.find('\0'));
    if (text.size() <= kDescriptionLimit)
        return std::string(text);
    // text[cut] exists because the text is longer than the limit. Stepping back over bytes of the
    // form 10xxxxxx keeps a multi-byte UTF-8 character from being split.
    std::size_t cut = kDescriptionLimit;
    // Back to the start of the sequence the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut));
}

Result<std::filesystem::path> default_camera_folder() {
    // The camera folder is the folder that holds the default frame file.
    return TRY(default_frame_file_path()).parent_path();
}

std::optional<pid_t> VirtualCameraDevice::media_source_pid() const {
    return media_source ? media_source->pid() : std::nullopt;
}

VirtualCameraDevice::~VirtualCameraDevice() {
    log::info(kTarget, "Stopped virtual camera (camera remains in system)");
    // With a pending slot, the frame processor is stopped through it; otherwise only the stop flag
    // is set.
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
    // Shared by the frame-processor thread and the device.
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
    bool listed = false;
    // Neither may hold the start back: a FIFO there would block its reader
    // (or the media source's writer) for good.
    clear_odd_file(camera.record);
    clear_odd_file(camera.log_file);
    auto stale = read_camera_record(camera.record);
    // The old process is ended only when the record names this node and a handle confirms the pid
    // is still that camera's media source.
    auto stale_handle = stale && stale->node_name == camera.node_name ? media_source_handle(stale->process, camera)
                                                                      : std::nullopt;
    if (stale_handle) {
        log::info(kTarget, "Found media source of an earlier run (pid {}) — removing stale camera and retrying",
                  stale->process.pid);
        if (auto ended = stale_handle->end(kEndGrace); !ended)
            log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
        else
            log::info(kTarget, "Removed stale virtual camera (pid {})", stale->process.pid);
        std::error_code ignored;
        std::filesystem::remove(camera.record, ignored);
        // In this branch the result is kept whether or not the camera was listed.
        kept = start_camera_and_wait(*site.starts, camera, listed);
        if (kept)
            log::info(kTarget, "Re-created virtual camera '{}' after stale cleanup", friendly_name);
        else
            log::warn(kTarget, "Media source retry also failed for '{}' — camera will not be controllable",
                      friendly_name);
    } else {
        if (stale) {
            // Left by a media source that has ended, or a pid that is not ours now.
            std::error_code ignored;
            std::filesystem::remove(camera.record, ignored);
        }
        auto first = start_camera_and_wait(*site.starts, camera, listed);
        // listed, set by start_camera_and_wait, decides whether the first start is kept as it is.
        if (listed) {
            log::info(kTarget, "Registered persistent virtual camera '{}' ({}x{}@{}fps)", friendly_name, width,
                      height, fps);
            kept = first;
        } else {
            log::info(kTarget, "Retrying: end + start media source for '{}'", friendly_name);
            // The first process is ended, if it is still ours, so the retry does not run beside
            // it.
            if (first)
                end_if_ours(*first, camera);
            kept = start_camera_and_wait(*site.starts, camera, listed);
            if (!kept)
                log::warn(kTarget, "Retry of the media source failed for '{}'", friendly_name);
        }
    }

    auto device = std::make_shared<VirtualCameraDevice>();
    device->node_name = camera.node_name;
    device->files = {camera.frame_file, camera.record, camera.log_file};
    device->writer = std::move(writer);
    device->pending = pending;
    device->stop = std::make_shared<std::atomic<bool>>(false);
    // Without a running media source the device has no camera and no keeper, and a later removal
    // only deletes files.
    if (kept) {
        device->camera = camera;
        device->media_source = std::make_shared<MediaSourceKeeper>(camera, *kept, site.starts, site.restarts);
    }
    try {
        // The thread holds its own shared pointers, so it can outlive the device; the destructor
        // stops it through the flag and the slot.
        std::thread([stop = device->stop, pending, cell = device->writer] {
            name_this_thread("vcam-frame-processor");
            run_frame_processor(stop, pending, cell);
        }).detach();
        if (device->media_source)
            device->media_source->start_watching();
    } catch (const std::system_error& error) {
        device->camera.reset();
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

void remove_virtual_camera_from_system(VirtualCameraDevice& device) {
    // retire hands back the process the keeper held, if any.
    auto process = device.media_source ? device.media_source->retire() : std::nullopt;
    // With no camera or no process there is nothing to end, so only the files are removed.
    if (!device.camera || !process) {
        log::warn(kTarget, "remove_virtual_camera_from_system: device has no media source process");
        remove_files(device.files);
        return;
    }
    bool ended = true;
    // No handle means the process has ended or is not this camera's, so its files may go.
    if (auto handle = media_source_handle(*process, *device.camera); !handle) {
        log::info(kTarget, "Media source had already ended (pid {})", process->pid);
    } else if (auto stopped = handle->end(kEndGrace); stopped) {
        log::info(kTarget, "Media source ended (pid {})", process->pid);
    } else {
        log::warn(kTarget, "Media source removal failed: {}", stopped.error().message());
        ended = false;
    }
    // A media source still running keeps its files.
    if (ended)
        remove_files(device.files);
    log::info(kTarget, "Removed virtual camera from system");
}

namespace {

using CameraFiles = std::map<std::string, std::vector<std::filesystem::path>>;

// The files in the folder of each camera that none of the scenes owns, by key.
CameraFiles unowned_camera_files(const std::filesystem::path& folder, const std::vector<std::string>& scene_ids) {
    std::set<std::string> owned;
    for (const auto& id : scene_ids)
        owned.insert(camera_key(id));
    CameraFiles unowned;
    std::error_code error;
    // With the error_code overload, an unreadable folder yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        auto key = camera_file_key(entry.path().filename().string());
        // Several files share one key, such as frame-k.bin and camera-k.pid, and are grouped under
        // it.
        if (key && !owned.contains(*key))
            unowned[*key].push_back(entry.path());
    }
    return unowned;
}

void end_unowned_cameras(const CameraSite& site, const CameraFiles& unowned) {
    for (const auto& [key, files] : unowned) {
        // The camera is rebuilt from the key alone, through the same camera_of_key call that
        // create_virtual_camera uses.
        const auto camera = camera_of_key(site.media_source, site.folder, key);
        clear_odd_file(camera.record);
        if (auto record = read_camera_record(camera.record); record && record->node_name == camera.node_name) {
            if (auto handle = media_source_handle(record->process, camera)) {
                if (auto ended = handle->end(kEndGrace); !ended) {
                    log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
                    // The files of a process that would not end are kept, as in
                    // remove_virtual_camera_from_system.
                    continue;
                }
                log::info(kTarget, "Ended the media source of a camera no scene owns (pid {})", record->process.pid);
            }
        }
        // Also reached when there is no matching record or the process is not ours; then only the
        // files are removed.
        remove_files(files);
        log::info(kTarget, "Removed the files of a camera no scene owns: {}", key);
    }
}

}  // namespace

void remove_unowned_cameras(const CameraSite& site, const std::vector<std::string>& scene_ids) {
    end_unowned_cameras(site, unowned_camera_files(site.folder, scene_ids));
}

void remove_unowned_cameras(const std::vector<std::string>& scene_ids) {
    auto folder = default_camera_folder();
    if (!folder)
        return;
    // The sweep is worked out before any media source is registered.
    auto unowned = unowned_camera_files(*folder, scene_ids);
    // Most starts have nothing to sweep, and then no media source is run.
    if (unowned.empty())
        return;
    auto media_source = register_media_source();
    // Without our media source no pid can be checked: nothing is touched.
    if (!media_source)
        return;
    end_unowned_cameras(CameraSite{*media_source, *folder}, unowned);
}

}  // namespace odb::vcam
