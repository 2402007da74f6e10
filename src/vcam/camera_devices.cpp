#include "vcam/camera_devices.h"

#include <pthread.h>

#include <cctype>
#include <fstream>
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

// A record names a stale camera only when its pid runs our media source for
// this very node: a pid reused by anything else is left alone.
bool runs_this_camera(const CameraRecord& record, const MediaSourceCamera& camera) {
    auto executable = platform::process_executable(record.pid);
    if (!executable || !same_file(*executable, camera.program))
        return false;
    auto arguments = platform::process_arguments(record.pid);
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--node-name" && arguments[i + 1] == camera.node_name)
            return true;
    return false;
}

std::vector<std::string> media_source_arguments(const MediaSourceCamera& camera) {
    return {"--frame-file", camera.frame_file.string(), "--name", camera.friendly_name,
            "--node-name", camera.node_name, "--width", std::to_string(camera.width),
            "--height", std::to_string(camera.height), "--fps", std::to_string(camera.fps),
            "--ready-record", camera.record.string()};
}

void end_camera_process(MediaSourceCamera& camera) {
    if (camera.pid && platform::process_alive(*camera.pid))
        (void)platform::end_process(*camera.pid, kEndGrace);
    camera.pid.reset();
}

void name_this_thread() {
    // The system keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), std::string("vcam-frame-processor").substr(0, 15).c_str());
}

}  // namespace

std::string camera_key(const std::string& friendly_name) {
    std::string slug;
    for (unsigned char c : friendly_name) {
        if (std::isalnum(c))
            slug += static_cast<char>(std::tolower(c));
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
        if (slug.size() >= 40)
            break;
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // Names that differ only in what the slug drops still get keys of their own.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : friendly_name)
        hash = (hash ^ c) * 16777619u;
    return fmt::format("{}{}{:08x}", slug, slug.empty() ? "" : "-", hash);
}

Result<std::filesystem::path> default_camera_folder() {
    return TRY(default_frame_file_path()).parent_path();
}

VirtualCameraDevice::~VirtualCameraDevice() {
    log::info(kTarget, "Stopped virtual camera (camera remains in system)");
    if (stop && pending)
        stop_frame_processor(*stop, *pending);
    else if (stop)
        stop->store(true);
}

bool start_camera_and_wait(MediaSourceCamera& camera, const std::string& friendly_name) {
    auto started = platform::start_in_own_session(camera.program, media_source_arguments(camera), camera.log_file);
    if (!started) {
        log::warn(kTarget, "Media source start failed for '{}': {}", friendly_name, started.error().message());
        return false;
    }
    camera.pid = *started;
    const auto deadline = std::chrono::steady_clock::now() + kCameraStartWait;
    auto pause = 2ms;
    for (;;) {
        if (auto record = read_record(camera.record); record && record->pid == *camera.pid) {
            log::info(kTarget, "Media source started for '{}'", friendly_name);
            return true;
        }
        if (!platform::process_alive(*camera.pid)) {
            log::warn(kTarget, "Media source reported failure for '{}'", friendly_name);
            camera.pid.reset();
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

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const CameraSite& site,
                                                                   const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps) {
    const auto key = camera_key(friendly_name);
    auto pending = std::make_shared<PendingFrameSlot>();
    MediaSourceCamera camera;
    camera.friendly_name = friendly_name;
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
    std::optional<SharedFrameWriter> writer;
    if (auto opened = open_shared_frame_file(camera.frame_file, width, height, fps))
        writer.emplace(std::move(*opened));
    else
        log::error(kTarget, "Failed to create shared memory: {}", opened.error().message());
    log::debug(kTarget, "Virtual camera node: {}", camera.node_name);

    std::optional<MediaSourceCamera> kept;
    auto stale = read_record(camera.record);
    if (stale && runs_this_camera(*stale, camera)) {
        log::info(kTarget, "Found media source of an earlier run (pid {}) — removing stale camera and retrying",
                  stale->pid);
        if (auto ended = platform::end_process(stale->pid, kEndGrace); !ended)
            log::warn(kTarget, "Stale camera removal failed: {}", ended.error().message());
        else
            log::info(kTarget, "Removed stale virtual camera (pid {})", stale->pid);
        std::error_code ignored;
        std::filesystem::remove(camera.record, ignored);
        (void)start_camera_and_wait(camera, friendly_name);
        if (camera.pid) {
            log::info(kTarget, "Re-created virtual camera '{}' after stale cleanup", friendly_name);
            kept = camera;
        } else {
            log::warn(kTarget, "Media source retry also failed for '{}' — camera will not be controllable",
                      friendly_name);
        }
    } else {
        if (stale) {
            // Left by a media source that has ended, or a pid that is not ours now.
            std::error_code ignored;
            std::filesystem::remove(camera.record, ignored);
        }
        if (start_camera_and_wait(camera, friendly_name)) {
            log::info(kTarget, "Registered persistent virtual camera '{}' ({}x{}@{}fps)", friendly_name, width,
                      height, fps);
            kept = camera;
        } else {
            log::info(kTarget, "Retrying: end + start media source for '{}'", friendly_name);
            end_camera_process(camera);
            (void)start_camera_and_wait(camera, friendly_name);
            if (camera.pid)
                kept = camera;
            else
                log::warn(kTarget, "Retry of the media source failed for '{}'", friendly_name);
        }
    }

    auto device = std::make_shared<VirtualCameraDevice>();
    device->node_name = camera.node_name;
    device->writer = std::make_shared<FrameWriterCell>(std::move(writer));
    device->pending = pending;
    device->stop = std::make_shared<std::atomic<bool>>(false);
    device->camera = std::move(kept);
    try {
        std::thread([stop = device->stop, pending, cell = device->writer] {
            name_this_thread();
            run_frame_processor(stop, pending, cell);
        }).detach();
    } catch (const std::system_error& error) {
        device->camera.reset();
        return fail(fmt::format("Failed to start the frame processor: {}", error.what()));
    }
    return device;
}

Result<std::shared_ptr<VirtualCameraDevice>> create_virtual_camera(const std::string& friendly_name,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps) {
    auto media_source = TRY(register_media_source());
    auto folder = TRY(default_camera_folder());
    return create_virtual_camera(CameraSite{media_source, folder}, friendly_name, width, height, fps);
}

void remove_virtual_camera_from_system(VirtualCameraDevice& device) {
    if (!device.camera || !device.camera->pid) {
        log::warn(kTarget, "remove_virtual_camera_from_system: device has no media source process");
        return;
    }
    const pid_t pid = *device.camera->pid;
    if (auto ended = platform::end_process(pid, kEndGrace); ended)
        log::info(kTarget, "Media source ended (pid {})", pid);
    else
        log::warn(kTarget, "Media source removal failed: {}", ended.error().message());
    device.camera->pid.reset();
    log::info(kTarget, "Removed virtual camera from system");
}

void process_frame_buffer(FrameWriterCell& writer, std::span<const std::uint8_t> buffer,
                          PlanarJpegDecoder& planar_jpeg) {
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
            log::warn(kTarget, "frame processor: decode failed: {}", picture.error().message());
            return;
        }
        break;
    }
    case FrameBufferKind::unknown:
        log::warn(kTarget, "frame processor: decode failed: {}",
                  "not a PNG or JPEG picture, and too short for raw RGBA");
        return;
    }
    (void)writer.with_writer([&](SharedFrameWriter& w) { push_frame(w, rgba); });
}

void run_frame_processor(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PendingFrameSlot> pending,
                         std::shared_ptr<FrameWriterCell> writer) {
    PlanarJpegDecoder planar_jpeg;
    // Nothing may leave a thread body: a failure drops the picture at hand.
    while (!stop->load()) {
        // Asleep until a picture (taken at once, the newest) or the stop.
        auto buffer = pending->wait_and_take(*stop);
        if (!buffer)
            continue;
        try {
            process_frame_buffer(*writer, *buffer, planar_jpeg);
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
