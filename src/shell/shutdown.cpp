#include "shell/shutdown.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "ha/profiles.h"
#include "platform/process.h"
#include "shell/app_state.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/tools/ffmpeg_image.h"
#include "vcam/frames/frame_cells.h"
#include "vcam/scenes/placeholder.h"
#include "vcam/scenes/scene_model.h"
#include "vcam/tools/tool_lookup.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr int kCameraLockTries = 50;
constexpr auto kCameraLockPause = std::chrono::milliseconds(10);
// What is kept of the bound for the children after the services.
constexpr auto kChildrenShare = std::chrono::milliseconds(500);
constexpr auto kLeastChildGrace = std::chrono::milliseconds(100);

// One camera's placeholder, rendered on a thread of its own so that the
// renders of all cameras run side by side and Quit can stop waiting for them
// at its bound. A render still running then is left to end with the process;
// its thread touches nothing but its own cell.
struct PlaceholderRender {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::optional<std::vector<std::uint8_t>> rgba;
};

std::shared_ptr<PlaceholderRender> start_render(std::filesystem::path picture, std::uint32_t width,
                                                std::uint32_t height, std::filesystem::path ffmpeg) {
    auto render = std::make_shared<PlaceholderRender>();
    auto finish = [](PlaceholderRender& cell, std::optional<std::vector<std::uint8_t>> rgba) {
        std::lock_guard lock(cell.mutex);
        cell.rgba = std::move(rgba);
        cell.done = true;
        cell.done_changed.notify_all();
    };
    try {
        std::thread([render, finish, picture = std::move(picture), width, height, ffmpeg = std::move(ffmpeg)] {
            std::optional<std::vector<std::uint8_t>> rgba;
            try {
                rgba = vcam::ffmpeg_image_to_rgba(picture, width, height, ffmpeg);
            } catch (...) {
                // No memory for the frame: this camera gets the green one.
            }
            finish(*render, std::move(rgba));
        }).detach();
    } catch (const std::system_error&) {
        finish(*render, std::nullopt);  // no thread to be had
    }
    return render;
}

// The pixels once the render has ended by `deadline`; none otherwise.
std::optional<std::vector<std::uint8_t>> wait_for_render(PlaceholderRender& render,
                                                          std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(render.mutex);
    if (!render.done_changed.wait_until(lock, deadline, [&] { return render.done; }))
        return std::nullopt;
    return std::move(render.rgba);
}

// Leaves every running camera showing its placeholder once the program is
// gone: its own picture, or the global one, written as its placeholder frame
// (a green frame when none can be made by `deadline`).
void write_placeholder_frames(app::Application& app, std::chrono::steady_clock::time_point deadline) {
    auto state = app.state<AppState>();
    if (!state)
        return;
    auto app_data = app.shell().app_data_dir();
    if (!app_data)
        return;
    auto config = config::load_config().value_or(config::default_config());
    auto global_placeholder = vcam::resolve_placeholder_path(*app_data, config.virtual_cameras.placeholder_image);
    auto ffmpeg = vcam::ffmpeg_path_or_default(vcam::find_ffmpeg(app));
    auto model = vcam::load_virtual_cameras(*app_data);

    // The main thread may not wait on this lock: try it, briefly, a few times.
    std::optional<Shared<vcam::VirtualCameraDevices>::Guard> devices;
    for (int attempt = 0; attempt < kCameraLockTries && !devices; ++attempt) {
        devices = state->vcam.virtual_cameras->try_lock();
        if (!devices && attempt + 1 < kCameraLockTries)
            std::this_thread::sleep_for(kCameraLockPause);
    }
    if (!devices) {
        log::warn(kTarget, "Quit: could not acquire lock — media source will auto-fallback to placeholder after 3s");
        return;
    }
    // A camera whose placeholder slot holds its current picture (rendered
    // when the scene was made, restored or its placeholder changed) needs
    // no render: however slow FFmpeg is, it shows that slot again.
    struct Job {
        const vcam::VirtualCameraOutput* output;
        std::shared_ptr<vcam::VirtualCameraDevice> device;
        std::optional<vcam::PlaceholderSource> source;
        std::shared_ptr<PlaceholderRender> render;
    };
    std::vector<Job> jobs;
    for (const auto& output : model.outputs) {
        auto running = (*devices)->devices.find(output.id);
        if (running == (*devices)->devices.end() || !running->second || !running->second->writer ||
            !running->second->pending)
            continue;
        auto picture = vcam::effective_scene_placeholder(output.placeholder_image, global_placeholder);
        Job job{&output, running->second, vcam::placeholder_source(picture, output.width, output.height), nullptr};
        if (!job.source || !vcam::show_kept_placeholder(*job.device->writer, *job.device->pending, *job.source))
            job.render = start_render(picture, output.width, output.height, ffmpeg);
        jobs.push_back(std::move(job));
    }
    for (auto& job : jobs) {
        auto& device = *job.device;
        if (!job.render) {
            log::info(kTarget, "Quit: writing placeholder for '{}'", log::bounded(job.output->name));
        } else if (auto rgba = wait_for_render(*job.render, deadline)) {
            log::info(kTarget, "Quit: writing placeholder for '{}'", log::bounded(job.output->name));
            vcam::push_placeholder_frame(*device.writer, *device.pending, *rgba, job.source);
        } else {
            log::warn(kTarget, "Quit: no placeholder image for '{}'", log::bounded(job.output->name));
            vcam::push_green_frame(*device.writer);
        }
    }
}

}  // namespace

bool shut_down(app::Application& app, std::chrono::milliseconds placeholder_renders) {
    if (!app.begin_ending())
        return false;
    // A camera whose media source ends from here on is not started again.
    vcam::program_media_source_starts()->close();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + kShutdownBound;
    write_placeholder_frames(app, started + placeholder_renders);
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    app.services().stop_all(std::max(left() - kChildrenShare, std::chrono::milliseconds(0)));
    // After the services, so that an edit made while they stopped is kept too.
    if (auto state = app.state<AppState>())
        ha::save_pending_profile_edits(state->ha.pending_profile_saves);
    platform::stop_children_at_shutdown(std::max(left(), kLeastChildGrace));
    return true;
}

void end_program(app::Application& app, int code) {
    (void)shut_down(app);
    app.shell().exit(code);
}

}  // namespace odb::shell
