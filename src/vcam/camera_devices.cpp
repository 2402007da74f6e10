#include "vcam/camera_devices.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/pipewire_server.h"
#include "platform/session_process.h"
#include "vcam/frame_file.h"
#include "vcam/image_decode.h"
#include "vcam/media_source.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";
constexpr auto kEndGrace = 5s;
constexpr std::size_t kPlainKeyLimit = 64;

struct CameraRecord {
    pid_t pid = 0;
    std::string node_name;
};

std::optional<CameraRecord> read_record(const std::filesystem::path& path) {
    std::ifstream file(path);
    CameraRecord record;
    long pid = 0;
    if (!(file >> pid >> record.node_name) || pid <= 0)
        return std::nullopt;
    record.pid = static_cast<pid_t>(pid);
    return record;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error);
}

// Whether `pid` runs our media source for this very node: a pid reused by
// anything else is never ours.
bool runs_media_source(pid_t pid, const std::filesystem::path& program, const std::string& node_name) {
    auto executable = platform::process_executable(pid);
    if (!executable || !same_file(*executable, program))
        return false;
    auto arguments = platform::process_arguments(pid);
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--node-name" && arguments[i + 1] == node_name)
            return true;
    return false;
}

// A handle on the media source while `pid` runs it; none otherwise. The
// handle is opened before the check and the process is still running after
// it, so the check was of the process the handle names: a signal sent
// through it reaches this camera's media source or nothing.
std::optional<platform::ProcessHandle> media_source_handle(pid_t pid, const std::filesystem::path& program,
                                                           const std::string& node_name) {
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle || !runs_media_source(pid, program, node_name) || !handle->running())
        return std::nullopt;
    return std::move(*handle);
}

std::vector<std::string> media_source_arguments(const MediaSourceCamera& camera) {
    return {"--frame-file", camera.frame_file.string(), "--name", camera.description,
            "--node-name", camera.node_name, "--width", std::to_string(camera.width),
            "--height", std::to_string(camera.height), "--fps", std::to_string(camera.fps),
            "--ready-record", camera.record.string()};
}

// Waits for the record of the media source just started; `given_up` ends
// the wait quietly (the camera is being removed).
template <class GivenUp>
bool wait_until_listed(const MediaSourceCamera& camera, pid_t pid, const std::string& friendly_name,
                       GivenUp given_up) {
    const auto deadline = std::chrono::steady_clock::now() + kCameraStartWait;
    auto pause = 2ms;
    for (;;) {
        if (given_up())
            return false;
        if (auto record = read_record(camera.record); record && record->pid == pid) {
            log::info(kTarget, "Media source started for '{}'", friendly_name);
            return true;
        }
        if (!platform::process_alive(pid)) {
            log::warn(kTarget, "Media source reported failure for '{}'", friendly_name);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(kTarget, "Media source start timed out for '{}' ({}s)", friendly_name, kCameraStartWait.count());
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Starts the camera's media source; logged when it cannot be.
std::optional<pid_t> spawn_media_source(const MediaSourceCamera& camera) {
    auto started = platform::start_in_own_session(camera.program, media_source_arguments(camera), camera.log_file);
    if (!started) {
        log::warn(kTarget, "Media source start failed for '{}': {}", camera.friendly_name, started.error().message());
        return std::nullopt;
    }
    return *started;
}

void end_if_ours(pid_t pid, const MediaSourceCamera& camera) {
    if (auto handle = media_source_handle(pid, camera.program, camera.node_name))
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

// Watches the media source through a pidfd and starts it again when it
// ends: the camera keeps its frame file (and so its placeholder) throughout.
class MediaSourceKeeper : public std::enable_shared_from_this<MediaSourceKeeper> {
public:
    MediaSourceKeeper(MediaSourceCamera camera, pid_t pid)
        : camera_(std::move(camera)), pid_(pid), started_(std::chrono::steady_clock::now()) {}

    std::optional<pid_t> pid() const {
        std::lock_guard lock(mutex_);
        return pid_;
    }

    // No more restarts; the pid that runs now, to end (none when nothing does).
    std::optional<pid_t> retire() {
        std::lock_guard lock(mutex_);
        retired_ = true;
        changed_.notify_all();
        return std::exchange(pid_, std::nullopt);
    }

    void start_watching() {
        std::thread([keeper = shared_from_this()] {
            name_this_thread("vcam-src-watch");
            try {
                keeper->watch();
            } catch (const std::exception& error) {
                log::error(kTarget, "media source watch: {}", error.what());
            }
        }).detach();
    }

private:
    bool retired() const {
        std::lock_guard lock(mutex_);
        return retired_;
    }

    void watch() {
        int failures = 0;
        for (;;) {
            std::optional<pid_t> pid;
            std::chrono::steady_clock::time_point started;
            {
                std::lock_guard lock(mutex_);
                if (retired_)
                    return;
                pid = pid_;
                started = started_;
            }
            // A pid that no longer runs this camera's media source has ended.
            if (pid)
                if (auto handle = media_source_handle(*pid, camera_.program, camera_.node_name))
                    handle->wait_for_end();
            {
                std::lock_guard lock(mutex_);
                if (retired_)
                    return;
                pid_.reset();
            }
            if (pid && std::chrono::steady_clock::now() - started >= kSteadyMediaSource)
                failures = 0;
            if (failures == kMediaSourceRestarts) {
                log::error(kTarget, "Media source for '{}' keeps ending; it is not started again", camera_.friendly_name);
                return;
            }
            ++failures;
            const auto pause = std::chrono::seconds(1 << (failures - 1));
            log::warn(kTarget, "Media source for '{}' ended; starting it again in {}s (attempt {} of {})",
                      camera_.friendly_name, pause.count(), failures, kMediaSourceRestarts);
            pid_t restarted = 0;
            {
                std::unique_lock lock(mutex_);
                if (changed_.wait_for(lock, pause, [&] { return retired_; }))
                    return;
                // Started under the lock: a removal either comes first (and
                // nothing starts) or finds the new pid to end.
                auto spawned = spawn_media_source(camera_);
                if (!spawned)
                    continue;
                restarted = *spawned;
                pid_ = restarted;
                started_ = std::chrono::steady_clock::now();
            }
            (void)wait_until_listed(camera_, restarted, camera_.friendly_name, [this] { return retired(); });
        }
    }

    const MediaSourceCamera camera_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<pid_t> pid_;
    std::chrono::steady_clock::time_point started_;
    bool retired_ = false;
};

std::string camera_key(const std::string& scene_id) {
    const bool plain = !scene_id.empty() && scene_id.size() <= kPlainKeyLimit &&
                       std::ranges::all_of(scene_id, [](unsigned char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (plain)
        return scene_id;
    std::string slug;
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
    for (unsigned char c : scene_id)
        hash = (hash ^ c) * 16777619u;
    return fmt::format("{}_{:08x}", slug, hash);
}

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

Result<std::filesystem::path> default_camera_folder() {
    return TRY(default_frame_file_path()).parent_path();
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

std::optional<pid_t> start_camera_and_wait(const MediaSourceCamera& camera, const std::string& friendly_name,
                                           bool& listed) {
    listed = false;
    auto started = spawn_media_source(camera);
    if (!started)
        return std::nullopt;
    listed = wait_until_listed(camera, *started, friendly_name, [] { return false; });
    if (!listed && !platform::process_alive(*started))
        return std::nullopt;
    return *started;
}

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const CameraSite& site,
                                                                   const std::string& scene_id,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps) {
    const auto key = camera_key(scene_id);
    auto pending = std::make_shared<PendingFrameSlot>();
    MediaSourceCamera camera;
    camera.friendly_name = friendly_name;
    camera.description = node_description(friendly_name);
    camera.node_name = "orvanta-vcam." + key;
    camera.program = site.media_source;
    camera.frame_file = site.folder / ("frame-" + key + ".bin");
    camera.record = site.folder / ("camera-" + key + ".pid");
    camera.log_file = site.folder / ("camera-" + key + ".log");
    camera.width = width;
    camera.height = height;
    camera.fps = fps;

    // Each camera has a frame file of its own: one shared file would show
    // one scene's pictures in another and let two sizes reset each other.
    auto writer = std::make_shared<FrameWriterCell>(FrameFileSpec{camera.frame_file, width, height, fps});
    log::debug(kTarget, "Virtual camera node: {}", camera.node_name);

    std::optional<pid_t> kept;
    bool listed = false;
    auto stale = read_record(camera.record);
    auto stale_handle = stale ? media_source_handle(stale->pid, camera.program, camera.node_name) : std::nullopt;
    if (stale_handle) {
        log::info(kTarget, "Found media source of an earlier run (pid {}) — removing stale camera and retrying",
                  stale->pid);
        if (auto ended = stale_handle->end(kEndGrace); !ended)
            log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
        else
            log::info(kTarget, "Removed stale virtual camera (pid {})", stale->pid);
        std::error_code ignored;
        std::filesystem::remove(camera.record, ignored);
        kept = start_camera_and_wait(camera, friendly_name, listed);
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
        auto first = start_camera_and_wait(camera, friendly_name, listed);
        if (listed) {
            log::info(kTarget, "Registered persistent virtual camera '{}' ({}x{}@{}fps)", friendly_name, width,
                      height, fps);
            kept = first;
        } else {
            log::info(kTarget, "Retrying: end + start media source for '{}'", friendly_name);
            if (first)
                end_if_ours(*first, camera);
            kept = start_camera_and_wait(camera, friendly_name, listed);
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
    if (kept) {
        device->camera = camera;
        device->media_source = std::make_shared<MediaSourceKeeper>(camera, *kept);
    }
    try {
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
    auto pid = device.media_source ? device.media_source->retire() : std::nullopt;
    if (!device.camera || !pid) {
        log::warn(kTarget, "remove_virtual_camera_from_system: device has no media source process");
        remove_files(device.files);
        return;
    }
    bool ended = true;
    if (auto handle = media_source_handle(*pid, device.camera->program, device.camera->node_name); !handle) {
        log::info(kTarget, "Media source had already ended (pid {})", *pid);
    } else if (auto stopped = handle->end(kEndGrace); stopped) {
        log::info(kTarget, "Media source ended (pid {})", *pid);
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
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        auto key = camera_file_key(entry.path().filename().string());
        if (key && !owned.contains(*key))
            unowned[*key].push_back(entry.path());
    }
    return unowned;
}

void end_unowned_cameras(const CameraSite& site, const CameraFiles& unowned) {
    for (const auto& [key, files] : unowned) {
        const auto node_name = "orvanta-vcam." + key;
        if (auto record = read_record(site.folder / ("camera-" + key + ".pid")); record && record->node_name == node_name) {
            if (auto handle = media_source_handle(record->pid, site.media_source, node_name)) {
                if (auto ended = handle->end(kEndGrace); !ended) {
                    log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
                    continue;
                }
                log::info(kTarget, "Ended the media source of a camera no scene owns (pid {})", record->pid);
            }
        }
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

void process_frame_buffer(FrameWriterCell& writer, std::span<const std::uint8_t> buffer,
                          PlanarJpegDecoder& planar_jpeg, log::LogFold* warnings) {
    log::LogFold once;
    auto& warn = warnings ? *warnings : once;
    std::uint32_t width = 0, height = 0;
    bool usable = writer.with_writer([&](SharedFrameWriter& w) {
        width = w.width();
        height = w.height();
    });
    if (!usable)
        return;
    std::vector<std::uint8_t> decoded;
    std::span<const std::uint8_t> rgba;
    const auto kind = classify_frame_buffer(buffer, width, height);
    switch (kind) {
    case FrameBufferKind::raw_rgba:
        rgba = buffer;
        break;
    case FrameBufferKind::jpeg:
        if (auto planes = planar_jpeg.decode(buffer, width, height)) {
            bool written = true;
            (void)writer.with_writer([&](SharedFrameWriter& w) { written = push_ycbcr_frame(w, *planes); });
            if (written)
                return;
        }
        [[fallthrough]];
    case FrameBufferKind::png: {
        // The page sends pictures of the camera's size: a larger one is
        // refused before its pixels are allocated.
        const PictureBound bound{width, height};
        auto picture = kind == FrameBufferKind::png ? decode_png(buffer, bound) : decode_jpeg(buffer, bound);
        if (picture) {
            decoded = std::move(picture->rgba);
            rgba = decoded;
        } else if (buffer.size() == 4 * static_cast<std::uint64_t>(width) * height) {
            // Raw RGBA of the camera's size whose first bytes happen to
            // look like a signature.
            rgba = buffer;
        } else {
            warn.warn(kTarget, "frame processor: decode failed: {}", picture.error().message());
            return;
        }
        break;
    }
    case FrameBufferKind::unknown:
        warn.warn(kTarget, "frame processor: decode failed: {}",
                  "not a PNG or JPEG picture, and too short for raw RGBA");
        return;
    }
    (void)writer.with_writer([&](SharedFrameWriter& w) { push_frame(w, rgba); });
}

void run_frame_processor(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PendingFrameSlot> pending,
                         std::shared_ptr<FrameWriterCell> writer) {
    PlanarJpegDecoder planar_jpeg;
    // A sender whose every picture fails is told once, then counted.
    log::LogFold warnings;
    // Nothing may leave a thread body: a failure drops the picture at hand.
    while (!stop->load()) {
        // Asleep until a picture (taken at once, the newest) or the stop.
        auto buffer = pending->wait_and_take(*stop);
        if (!buffer)
            continue;
        try {
            process_frame_buffer(*writer, *buffer, planar_jpeg, &warnings);
        } catch (const std::exception& error) {
            log::error(kTarget, "frame processor: {}", error.what());
        } catch (...) {
            log::error(kTarget, "frame processor: unknown failure");
        }
    }
}

void stop_frame_processor(std::atomic<bool>& stop, PendingFrameSlot& pending) {
    stop.store(true);
    pending.wake();
}

VirtualCamSupport check_virtualcam_support_in(const std::filesystem::path& executable_folder) {
    VirtualCamSupport support;
    auto server = platform::pipewire_server_version(std::chrono::seconds(2));
    const bool source = find_media_source(executable_folder).has_value();
    if (server && source) {
        support.supported = true;
        support.driver = fmt::format("PipeWire {}", *server);
        support.message = "PipeWire camera support is active. No additional software required.";
        return support;
    }
    if (!server)
        support.message = "Virtual camera output requires a running PipeWire server.";
    if (!source) {
        if (!support.message.empty())
            support.message += ' ';
        support.message += fmt::format("Virtual camera output requires {} beside the program.", kMediaSourceName);
    }
    return support;
}

VirtualCamSupport check_virtualcam_support() {
    auto executable = platform::executable_path();
    if (!executable || !executable->has_parent_path())
        return check_virtualcam_support_in({});
    return check_virtualcam_support_in(executable->parent_path());
}

std::string virtualcam_support_json(const VirtualCamSupport& support) {
    OrderedJson reply;
    reply["supported"] = support.supported;
    reply["driver"] = support.driver;
    reply["message"] = support.message;
    reply["install_url"] = support.install_url;
    return to_compact_json(reply);
}

}  // namespace odb::vcam
