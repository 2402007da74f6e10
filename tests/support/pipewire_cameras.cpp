/*
 * Helpers for camera tests on a private PipeWire daemon. They make test pictures (random RGBA, its
 * NV12 form, PNG files, the frame file's placeholder slot), poll node lookups until they succeed,
 * and end media source processes. PipeWireCameras owns the daemon, points the test home's
 * PIPEWIRE_REMOTE at its socket, and collects pids given to end_at_the_end and record folders
 * given to end_recorded_in. Its destructor ends all of them through end_media_source, which
 * signals only a process still running the media source. Node waits poll through wait_until for up
 * to kCameraWait.
 */
#include "support/pipewire_cameras.h"

#include <png.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/session_process.h"
#include "support/wait.h"
#include "support/camera_record.h"
#include "vcam/frames/frame_reader.h"
#include "vcam/cameras/media_source.h"
#include "vcam/frames/nv12.h"

namespace odb::testing {

// mt19937 is fully specified, so a seed gives the same bytes on every run; indexes 3, 7, 11 and so
// on are alpha and set to 255, and the others take the low 8 bits of each draw; 4ull keeps the
// size product in 64 bits.
std::vector<std::uint8_t> random_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> rgba(4ull * width * height);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    return rgba;
}

std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out(vcam::nv12_size(width, height));
    vcam::rgba_to_nv12_scalar(rgba.data(), width, height, out.data());
    return out;
}

bool write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
               std::uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // The libpng simplified API with a row stride of 0 takes rows packed at width * 4 bytes; it
    // returns nonzero on success.
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

std::vector<std::uint8_t> placeholder_slot(const std::filesystem::path& frame_file) {
    auto reader = vcam::FrameFileReader::open(frame_file);
    // Empty when the file does not open, has no header or its placeholder is not marked valid;
    // otherwise the reader's slot 2, or empty if that read fails.
    if (!reader || !reader->header() || !reader->header()->placeholder_valid)
        return {};
    return reader->slot(2).value_or(std::vector<std::uint8_t>{});
}

PipeWireCameras::PipeWireCameras(TempHome& home) {
    // When the daemon did not start, the home's environment is left unchanged.
    if (daemon_.started())
        home.set_env("PIPEWIRE_REMOTE", daemon_.remote());
}

PipeWireCameras::~PipeWireCameras() {
    using namespace std::chrono_literals;
    // A copy of pids_, so the records found below are added without changing the member.
    std::vector<pid_t> ending = pids_;
    for (const auto& folder : record_folders_) {
        // With an error code, a folder that is gone or unreadable yields no entries instead of
        // throwing.
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(folder, missing))
            // Read without blocking: a test may have left a FIFO there.
            if (entry.path().extension() == ".pid")
                if (auto record = read_camera_record(entry.path()))
                    ending.push_back(record->process.pid);
    }
    // No frame-file root is given, so each pid is ended only if it still runs the media source,
    // wherever its frame file lies.
    for (pid_t pid : ending)
        end_media_source(pid);
}

namespace {

// True when argv[0]'s file name is the media source name and, if root is given, a --frame-file
// value starts with root plus a slash: root /tmp/a matches /tmp/a/cam but not /tmp/ab/cam. The i +
// 1 bound keeps a trailing --frame-file without a value from being read past.
bool runs_media_source_below(pid_t pid, const std::filesystem::path& root) {
    auto arguments = platform::process_arguments(pid);
    if (arguments.empty() || std::filesystem::path(arguments[0]).filename() != vcam::kMediaSourceName)
        return false;
    if (root.empty())
        return true;
    const auto prefix = root.string() + "/";
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--frame-file" && arguments[i + 1].starts_with(prefix))
            return true;
    return false;
}

}  // namespace

void end_media_source(pid_t pid, const std::filesystem::path& frame_file_below) {
    using namespace std::chrono_literals;
    // The lambda's yes or no decides whether check_process hands back a handle; without one,
    // nothing is signalled.
    auto checked = platform::check_process(pid, [&](pid_t) {
        return runs_media_source_below(pid, frame_file_below) ? platform::ProcessAnswer::yes : platform::ProcessAnswer::no;
    });
    if (checked.handle)
        (void)checked.handle->end(5s);
}

std::vector<pid_t> media_sources_below(const std::filesystem::path& root) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const auto name = entry.path().filename().string();
        // Only all-digit entries of /proc are process ids; entries such as self are skipped, and
        // an unreadable /proc gives an empty list.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (runs_media_source_below(pid, root))
            found.push_back(pid);
    }
    return found;
}

std::optional<PipeWireNode> PipeWireCameras::wait_for_node(const std::string& node_name) const {
    std::optional<PipeWireNode> node;
    // The node is assigned inside the predicate, so the last successful lookup is returned; after
    // kCameraWait with none, the result is empty.
    wait_until([&] { return (node = find_pipewire_node(daemon_.remote(), node_name)).has_value(); }, kCameraWait);
    return node;
}

std::optional<PipeWireNode> PipeWireCameras::wait_for_described(const std::string& description) const {
    std::optional<PipeWireNode> found;
    wait_until(
        [&] {
            // A failed listing counts as no nodes; when several nodes share the description, the
            // last one listed is kept.
            for (const auto& node : list_pipewire_nodes(daemon_.remote()).value_or(std::vector<PipeWireNode>{}))
                if (node.property("node.description") == description)
                    found = node;
            return found.has_value();
        },
        kCameraWait);
    return found;
}

bool PipeWireCameras::wait_until_gone(const std::string& node_name) const {
    return wait_until(
        [&] {
            // A daemon that does not answer lists nothing: that is no proof.
            return list_pipewire_nodes(daemon_.remote()).has_value() &&
                   !find_pipewire_node(daemon_.remote(), node_name);
        },
        kCameraWait);
}

std::unique_ptr<PipeWireFrameReader> PipeWireCameras::consumer(const std::string& node_name,
                                                               VideoFormat format) const {
    auto node = wait_for_node(node_name);
    if (!node)
        return nullptr;
    return std::make_unique<PipeWireFrameReader>(daemon_.remote(), node->id, format);
}

std::shared_ptr<vcam::VirtualCameraDevice> PipeWireCameras::start_camera(
    const vcam::CameraSite& site, const SharedHandle<vcam::VirtualCameraDevices>& devices, const std::string& scene,
    const std::string& friendly_name, std::uint32_t width, std::uint32_t height) {
    // EXPECT_TRUE records a test failure but lets the function go on and return nullptr, so the
    // caller can stop without a crash.
    auto device = vcam::create_virtual_camera(site, scene, friendly_name, width, height, 30);
    EXPECT_TRUE(device && (*device)->camera && (*device)->media_source_pid());
    if (!device || !(*device)->camera || !(*device)->media_source_pid())
        return nullptr;
    // Registered for ending before the device is stored, so the media source is ended at teardown
    // even if the test drops the device.
    end_at_the_end(*(*device)->media_source_pid());
    // The devices lock is held only for this assignment, which replaces any device already kept
    // for the scene.
    devices->lock()->devices[scene] = *device;
    return *device;
}

}  // namespace odb::testing
