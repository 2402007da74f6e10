#include "vcam/scenes/frame_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "core/log_fold.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/scenes/frame_data.h"
#include "vcam/scenes/idle_picture.h"
#include "vcam/scenes/scene_model.h"
#include "vcam/tools/app_data.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";

// The slow road: no slot is registered for the output (it was stopped, or
// no camera runs for it). An id no camera has leaves nothing behind, and its
// warnings are folded: a caller's storm of ids must not fill the log files.
void deliver_through_devices(VcamShared& shared, log::LogFold& warnings, const std::string& output_id,
                             std::vector<std::uint8_t> frame) {
    auto devices = shared.virtual_cameras->lock();
    auto found = devices->devices.find(output_id);
    if (found == devices->devices.end()) {
        std::vector<std::string> running;
        for (const auto& [id, device] : devices->devices)
            running.push_back(log::bounded(id));
        warnings.warn(kTarget, "send_virtual_frame: no device found for '{}' (devices: {})", log::bounded(output_id),
                      running);
        return;
    }
    devices->active_outputs.insert(output_id);
    log::info(kTarget, "send_virtual_frame: registering frame slot for '{}'", log::bounded(output_id));
    const auto& device = found->second;
    shared.frame_slots->lock()->insert_or_assign(output_id, device->pending);
    set_pending_frame(*device->pending, std::move(frame));
}

Result<std::string> send_virtual_frame(VcamShared& shared, log::LogFold& warnings, const app::Arguments& args) {
    // The picture is read by a reader of its own and the small keys from
    // an object without it: no JSON tree of a megabyte is ever built.
    auto split = split_frame_arguments(args.text());
    std::optional<app::Arguments> small;
    if (split)
        small.emplace(split->others, args.command());
    const app::Arguments& keys = small ? *small : args;
    auto output_id = TRY(keys.get<std::string>("outputId"));
    auto frame = TRY(read_frame_data(args, split));
    // Required, but the camera's own size governs the conversion.
    (void)TRY(keys.get<std::uint32_t>("width"));
    (void)TRY(keys.get<std::uint32_t>("height"));

    std::shared_ptr<PendingFrameSlot> slot;
    {
        auto slots = shared.frame_slots->lock();
        if (auto found = slots->find(output_id); found != slots->end())
            slot = found->second;
    }
    if (slot)
        set_pending_frame(*slot, std::move(frame));
    else
        deliver_through_devices(shared, warnings, output_id, std::move(frame));
    return std::string(app::kJsonNull);
}

Result<std::string> stop_virtual_output(app::Application& app, VcamShared& shared, const app::Arguments& args) {
    auto output_id = TRY(args.get<std::string>("outputId"));
    auto devices = shared.virtual_cameras->lock();
    devices->active_outputs.erase(output_id);
    shared.frame_slots->lock()->erase(output_id);
    auto found = devices->devices.find(output_id);
    if (found == devices->devices.end())
        return std::string(app::kJsonNull);
    auto& device = *found->second;
    auto folder = TRY(resolve_app_data_dir(app));
    const auto global = global_placeholder(folder);
    const auto converter = image_converter(app);
    auto model = load_virtual_cameras(folder);
    auto output = std::ranges::find(model.outputs, output_id, &VirtualCameraOutput::id);
    if (output == model.outputs.end())
        return std::string(app::kJsonNull);
    const auto picture = scene_picture(*output, global);
    const auto source = placeholder_source(picture, output->width, output->height);
    if (auto pixels = render_picture(picture, *output, converter)) {
        log::info(kTarget, "stop_virtual_output: writing placeholder for '{}'", log::bounded(output->name));
        push_placeholder_frame(*device.writer, *device.pending, *pixels, source);
    } else {
        log::warn(kTarget, "stop_virtual_output: no placeholder image for '{}'", log::bounded(output->name));
        push_green_frame(*device.writer);
    }
    return std::string(app::kJsonNull);
}

}  // namespace

void register_frame_commands(app::CommandRegistry& registry, VcamShared& shared) {
    using app::Dispatch;
    // On a worker: the fast road takes only the frame slots, briefly, and a
    // slot; it never waits for the devices lock.
    auto warnings = std::make_shared<log::LogFold>();
    registry.add("send_virtual_frame", Dispatch::task,
                 [shared, warnings](app::Application&, const app::Arguments& args) mutable {
                     return send_virtual_frame(shared, *warnings, args);
                 });
    // Holds the devices lock while FFmpeg renders the placeholder.
    registry.add("stop_virtual_output", Dispatch::blocking,
                 [shared](app::Application& app, const app::Arguments& args) mutable {
                     return stop_virtual_output(app, shared, args);
                 });
}

}  // namespace odb::vcam
