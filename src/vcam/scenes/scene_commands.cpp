#include "vcam/scenes/scene_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/log_list.h"
#include "core/log.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/scenes/frame_commands.h"
#include "vcam/scenes/idle_picture.h"
#include "vcam/scenes/new_scene_id.h"
#include "vcam/scenes/scene_model.h"
#include "vcam/tools/app_data.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr std::uint32_t kNewWidth = 1920, kNewHeight = 1080, kNewFps = 30;
constexpr auto kStartupSweepWait = std::chrono::seconds(60);

std::string friendly_name_of(const std::string& scene_name) { return fmt::format("Orvanta - {}", scene_name); }

// A camera kept whose media source does not run yet, and why.
std::string not_started_yet(const Error& why) {
    return fmt::format("the camera could not be started yet (it is tried again every {}s): {}",
                       std::chrono::duration_cast<std::chrono::seconds>(MediaSourceRestarts{}.long_pause).count(),
                       why.message());
}

// Logged and added to the Logs page.
void tell(VcamShared& shared, const std::string& message, log::Level level = log::Level::error) {
    if (level == log::Level::warn)
        log::warn(kTarget, "{}", message);
    else
        log::error(kTarget, "{}", message);
    app::append_log_line(*shared.logs->lock(), message);
}

// A removal that left some of the camera running.
std::string removal_failure(const std::string& scene_name, const Error& why) {
    return fmt::format("Virtual camera removal failed for '{}': {}", scene_name, why.message());
}

Result<void> save_or_explain(const std::filesystem::path& folder, const VirtualCamerasData& model,
                             const VirtualCamerasLock& held) {
    if (auto saved = save_virtual_cameras(folder, model, held); !saved)
        return std::unexpected(save_refusal(saved.error()));
    return {};
}

// One load-change-save of the model under its lock; replies with the model.
template <class Change>
Result<std::string> change_model(const std::filesystem::path& folder, Change&& change) {
    auto held = lock_virtual_cameras(folder);
    auto model = load_virtual_cameras(folder);
    TRY(change(model));
    TRY(save_or_explain(folder, model, held));
    return cameras_to_json(model);
}

void show_placeholder(VirtualCameraDevice& device, const VirtualCameraOutput& output,
                      const std::filesystem::path& global, const std::filesystem::path& converter) {
    // Its source is kept with it, so the ending can show it without a render.
    const auto picture = scene_picture(output, global);
    const auto source = placeholder_source(picture, output.width, output.height);
    if (auto pixels = render_picture(picture, output, converter))
        push_placeholder_frame(*device.writer, *device.pending, *pixels, source);
}

// Placeholder first, then the frame slot, then the device: a frame can
// reach the camera only once it shows its idle picture.
void register_camera(VcamShared& shared, const std::string& id, std::shared_ptr<VirtualCameraDevice> device) {
    shared.frame_slots->lock()->insert_or_assign(id, device->pending);
    // The released device (if one was replaced) stops outside the lock.
    std::shared_ptr<VirtualCameraDevice> replaced;
    {
        auto devices = shared.virtual_cameras->lock();
        auto& slot = devices->devices[id];
        replaced = std::exchange(slot, std::move(device));
    }
}

Result<std::string> add_camera_input(app::Application& app, VcamShared& shared, const app::Arguments& args) {
    auto name = TRY(args.get<std::string>("name"));
    auto device_id = TRY(args.get<std::optional<std::string>>("deviceId"));
    auto folder = TRY(resolve_app_data_dir(app));

    VirtualCameraOutput output;
    output.name = name;
    output.width = kNewWidth;
    output.height = kNewHeight;
    output.fps = kNewFps;
    const auto friendly_name = friendly_name_of(output.name);
    // The camera is named by the scene's id, drawn against the model as it
    // is now (the clock has moved on before the next add draws one). A
    // scene the file could not hold gets no camera.
    {
        auto held = lock_virtual_cameras(folder);
        auto model = load_virtual_cameras(folder);
        output.id = new_scene_id(clock_subsecond_nanoseconds(), model);
        model.inputs.push_back({output.id, name, VirtualCameraInputType::camera, device_id});
        model.outputs.push_back(output);
        if (auto fits = check_virtual_cameras_size(model); !fits)
            return std::unexpected(save_refusal(fits.error()));
    }
    // Not before the start-up sweep of unowned cameras is done: this one
    // is not saved yet, and would be one of them.
    if (!shared.startup_sweep->wait(kStartupSweepWait))
        log::warn(kTarget, "add_camera_input: the start-up camera cleanup is still running");

    // The camera is made before the model is locked: a creation may take
    // seconds, and the other scene commands need not wait for it.
    auto created = create_virtual_camera(output.id, friendly_name, output.width, output.height, output.fps);
    if (!created) {
        auto message =
            fmt::format("Virtual camera device creation failed for '{}': {}", output.name, created.error().message());
        tell(shared, message);
        return fail(std::move(message));
    }
    auto device = std::move(*created);
    output.source_guid = device->node_name;
    show_placeholder(*device, output, global_placeholder(folder), image_converter(app));

    VirtualCamerasData model;
    Result<void> saved;
    {
        auto held = lock_virtual_cameras(folder);
        model = load_virtual_cameras(folder);
        model.inputs.push_back({output.id, name, VirtualCameraInputType::camera, device_id});
        model.outputs.push_back(output);
        saved = save_virtual_cameras(folder, model, held);
    }
    if (!saved) {
        // A refused change makes nothing: a scene the file does not hold
        // (too large by now, a read-only or full folder) has no camera
        // either, which nothing could remove for the rest of the run.
        if (auto removed = remove_virtual_camera_from_system(*device); !removed)
            tell(shared, removal_failure(output.name, removed.error()));
        return std::unexpected(save_refusal(saved.error()));
    }
    auto not_started = device->not_started;
    register_camera(shared, output.id, std::move(device));
    log::info(kTarget, "Created virtual camera '{}' ({}x{}@{})", friendly_name, output.width, output.height,
              output.fps);
    if (not_started) {
        // The scene is saved and its camera tried again: the user is told
        // it does not run yet, and why.
        auto message =
            fmt::format("Virtual camera device creation failed for '{}': {}", output.name, not_started_yet(*not_started));
        tell(shared, message);
        return fail(std::move(message));
    }
    return cameras_to_json(model);
}

Result<std::string> remove_virtual_camera(app::Application& app, VcamShared& shared, const app::Arguments& args) {
    auto id = TRY(args.get<std::string>("id"));
    auto folder = TRY(resolve_app_data_dir(app));
    // The file first: a restore that has not yet read it then makes no
    // camera for the scene, and one that has already read it has put the
    // scene among those it is still to make, which the removal takes out.
    std::string name = id;
    auto changed = change_model(folder, [&](VirtualCamerasData& model) -> Result<void> {
        if (auto output = std::ranges::find(model.outputs, id, &VirtualCameraOutput::id); output != model.outputs.end())
            name = output->name;
        std::erase_if(model.inputs, [&](const auto& input) { return input.id == id; });
        std::erase_if(model.outputs, [&](const auto& output) { return output.id == id; });
        return {};
    });
    Result<void> removed;
    {
        auto devices = shared.virtual_cameras->lock();
        shared.frame_slots->lock()->erase(id);
        removed = remove_running_camera(*devices, id);
    }
    // A camera that may still be listed is no success, whatever the file says.
    if (!removed) {
        auto message = removal_failure(name, removed.error());
        tell(shared, message);
        return fail(std::move(message));
    }
    return changed;
}

Result<std::string> update_virtual_camera_layers(app::Application& app, const app::Arguments& args) {
    auto id = TRY(args.get<std::string>("id"));
    auto layers = TRY(args.read<std::vector<Layer>>("layers", read_layers));
    auto folder = TRY(resolve_app_data_dir(app));
    return change_model(folder, [&](VirtualCamerasData& model) -> Result<void> {
        auto output = std::ranges::find(model.outputs, id, &VirtualCameraOutput::id);
        if (output == model.outputs.end())
            return fail(fmt::format("No output with id {}", id));
        output->layers = std::move(layers);
        return {};
    });
}

Result<std::string> rename_scene(app::Application& app, const app::Arguments& args) {
    auto id = TRY(args.get<std::string>("id"));
    auto name = TRY(args.get<std::string>("name"));
    auto folder = TRY(resolve_app_data_dir(app));
    return change_model(folder, [&](VirtualCamerasData& model) -> Result<void> {
        if (auto input = std::ranges::find(model.inputs, id, &VirtualCameraInput::id); input != model.inputs.end())
            input->name = name;
        if (auto output = std::ranges::find(model.outputs, id, &VirtualCameraOutput::id); output != model.outputs.end())
            output->name = name;
        return {};
    });
}

Result<std::string> get_virtual_cameras(app::Application& app) {
    auto folder = TRY(resolve_app_data_dir(app));
    return cameras_to_json(load_virtual_cameras(folder));
}

}  // namespace

Result<void> remove_running_camera(VirtualCameraDevices& devices, const std::string& id) {
    Result<void> removed;
    if (auto found = devices.devices.find(id); found != devices.devices.end()) {
        auto device = std::move(found->second);
        devices.devices.erase(found);
        removed = remove_virtual_camera_from_system(*device);
    } else {
        // No device (the restore has not reached the scene, or made none):
        // what runs of its camera is found by process all the same.
        removed = remove_scene_camera(id);
    }
    devices.active_outputs.erase(id);
    devices.restoring.erase(id);
    return removed;
}

void restore_virtual_cameras(app::Application& app, VcamShared shared) {
    // However the restore ends, an add waiting for the sweep goes on.
    struct SweepDone {
        StartupSweep& sweep;
        ~SweepDone() { sweep.finish(); }
    } sweep_done{*shared.startup_sweep};
    auto folder = app.shell().app_data_dir();
    if (!folder) {
        log::error(kTarget, "Could not get app data dir for camera restore: {}", folder.error().message());
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    // Read under the devices lock, and the scenes marked as still to be
    // made before it is let go: a removal that saved the file before the
    // read is not among them, one after it takes its scene out again.
    VirtualCamerasData model;
    bool scenes_unknown = false;
    // The last output of an id is its scene's (a later one replaces an
    // earlier), and each scene has one camera.
    std::vector<const VirtualCameraOutput*> scenes;
    {
        auto devices = shared.virtual_cameras->lock();
        auto checked = load_virtual_cameras_checked(*folder);
        model = std::move(checked.model);
        scenes_unknown = checked.scenes_unknown;
        for (auto output = model.outputs.rbegin(); output != model.outputs.rend(); ++output)
            if (std::ranges::none_of(scenes, [&](const auto* kept) { return kept->id == output->id; }))
                scenes.insert(scenes.begin(), &*output);
        for (const auto* output : scenes)
            devices->restoring.insert(output->id);
    }
    // A file that does not load may hold scenes: their cameras are left
    // alone. One without scenes owns no camera.
    if (!scenes_unknown) {
        std::vector<std::string> ids;
        for (const auto* output : scenes)
            ids.push_back(output->id);
        remove_unowned_cameras(ids);
    }
    shared.startup_sweep->finish();
    if (scenes.empty())
        return;
    const auto global = global_placeholder(*folder);
    const auto converter = image_converter(app);

    // The devices lock is taken per camera, never across a creation: the
    // scene commands go on while the cameras are made.
    for (const auto* output : scenes) {
        if (!shared.virtual_cameras->lock()->restoring.contains(output->id))
            continue;  // removed meanwhile
        const auto friendly_name = friendly_name_of(output->name);
        auto created = create_virtual_camera(output->id, friendly_name, output->width, output->height, output->fps);
        if (!created) {
            tell(shared, fmt::format("Could not restore virtual camera '{}' on startup: {}", output->name,
                                     created.error().message()),
                 log::Level::warn);
            shared.virtual_cameras->lock()->restoring.erase(output->id);
            continue;
        }
        auto device = std::move(*created);
        const auto not_started = device->not_started;
        show_placeholder(*device, *output, global, converter);
        std::shared_ptr<VirtualCameraDevice> replaced;
        {
            auto devices = shared.virtual_cameras->lock();
            if (devices->restoring.erase(output->id) == 1) {
                shared.frame_slots->lock()->insert_or_assign(output->id, device->pending);
                replaced = std::exchange(devices->devices[output->id], device);
                device.reset();
            }
        }
        if (device) {
            // The scene was removed while its camera was made.
            if (auto removed = remove_virtual_camera_from_system(*device); !removed)
                tell(shared, removal_failure(output->name, removed.error()));
            continue;
        }
        // Why a camera is down is shown where the user looks.
        if (not_started)
            tell(shared,
                 fmt::format("Could not restore virtual camera '{}' on startup: {}", output->name,
                             not_started_yet(*not_started)),
                 log::Level::warn);
        else
            log::info(kTarget, "Restored virtual camera '{}' on startup", friendly_name);
    }
}

void register_scene_commands(app::CommandRegistry& registry, VcamShared& shared) {
    using app::Dispatch;
    // Camera creation and removal wait on the media source (and removal on
    // the devices lock): a thread of their own, never a pool worker.
    registry.add("add_camera_input", Dispatch::blocking,
                 [shared](app::Application& app, const app::Arguments& args) mutable {
                     return add_camera_input(app, shared, args);
                 });
    registry.add("remove_virtual_camera", Dispatch::blocking,
                 [shared](app::Application& app, const app::Arguments& args) mutable {
                     return remove_virtual_camera(app, shared, args);
                 });
    registry.add("update_virtual_camera_layers", Dispatch::task, update_virtual_camera_layers);
    registry.add("rename_scene", Dispatch::task, rename_scene);
    registry.add("get_virtual_cameras", Dispatch::task,
                 [](app::Application& app, const app::Arguments&) { return get_virtual_cameras(app); });
    // The frames of the scenes' cameras come with them.
    register_frame_commands(registry, shared);
}

}  // namespace odb::vcam
