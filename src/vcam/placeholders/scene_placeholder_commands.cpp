// A scene's own placeholder: a copy placeholder_{id}.{ext} in the app-data
// folder, named in the scene's output in virtual_cameras.json, and, while its
// camera runs, that camera's stored placeholder frame.

#include <fmt/format.h>

#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/placeholders/data_url.h"
#include "vcam/placeholders/image_file.h"
#include "vcam/placeholders/placeholder_commands.h"
#include "vcam/scenes/placeholder.h"
#include "vcam/scenes/scene_id.h"
#include "vcam/scenes/scene_model.h"
#include "vcam/tools/app_data.h"
#include "vcam/tools/ffmpeg_image.h"
#include "vcam/tools/tool_lookup.h"

namespace odb::vcam {
namespace {

std::string json_string(const std::string& text) { return to_compact_json(OrderedJson(utf8::lossy(text))); }

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

VirtualCameraOutput* find_output(VirtualCamerasData& model, const std::string& scene_id) {
    for (auto& output : model.outputs)
        if (output.id == scene_id)
            return &output;
    return nullptr;
}

// The chosen file's extension as written, "png" when it has none (or none
// that is text).
std::string copy_extension(const std::filesystem::path& chosen) {
    std::string extension = chosen.extension().string();
    if (extension.size() <= 1 || !utf8::is_valid(extension))
        return "png";
    return extension.substr(1);
}

// Only the scene's own copy in the app-data folder is ever deleted: the
// recorded path comes from a file the user may edit.
bool is_own_copy(const std::filesystem::path& recorded, const std::filesystem::path& folder,
                 const std::string& scene_id) {
    auto name = recorded.filename().string();
    auto prefix = "placeholder_" + scene_id + ".";
    if (!name.starts_with(prefix) || name.size() == prefix.size())
        return false;
    std::error_code error;
    return std::filesystem::equivalent(recorded.parent_path(), folder, error) &&
           std::filesystem::is_regular_file(std::filesystem::symlink_status(recorded, error));
}

// Renders `picture` into the scene's running camera as its placeholder,
// unless the interface is painting it: then it is only kept for the ending.
// Silent when nothing can be shown.
void push_into_camera(Shared<VirtualCameraDevices>& cameras, const VirtualCameraOutput& output,
                      const std::filesystem::path& picture, const std::filesystem::path& ffmpeg) {
    auto devices = cameras.lock();
    auto running = devices->devices.find(output.id);
    if (running == devices->devices.end() || !running->second || !running->second->writer ||
        !running->second->pending)
        return;
    const bool painted = devices->active_outputs.contains(output.id);
    const auto source = placeholder_source(picture, output.width, output.height);
    if (painted && !source)
        return;
    auto rgba = ffmpeg_image_to_rgba(picture, output.width, output.height, ffmpeg);
    if (!rgba)
        return;
    if (painted)
        keep_placeholder_ahead(*running->second->writer, *rgba, *source);
    else
        push_placeholder_frame(*running->second->writer, *running->second->pending, *rgba, source);
}

Result<std::string> get_scene_placeholder_base64(app::Application& app, const app::Arguments& args) {
    auto scene_id = TRY(args.get<std::string>("sceneId"));
    auto folder = TRY(resolve_app_data_dir(app));
    auto model = load_virtual_cameras(folder);
    if (auto* output = find_output(model, scene_id);
        output && output->placeholder_image && file_exists(*output->placeholder_image)) {
        std::filesystem::path own = *output->placeholder_image;
        auto bytes = read_image_file(own);
        if (!bytes)
            return fail(fmt::format("Failed to read scene placeholder: {}", bytes.error().message()));
        return json_string(data_url(image_media_type(own), *bytes));
    }
    auto config = config::load_config().value_or(config::default_config());
    if (auto& global = config.virtual_cameras.placeholder_image; global && !global->empty() && file_exists(*global)) {
        auto bytes = read_image_file(*global);
        if (!bytes)
            return fail(fmt::format("Failed to read placeholder: {}", bytes.error().message()));
        return json_string(data_url(image_media_type(*global), *bytes));
    }
    auto fallback = folder / "placeholder.png";
    if (!file_exists(fallback))
        return std::string(app::kJsonNull);
    auto bytes = read_image_file(fallback);
    if (!bytes)
        return fail(fmt::format("Failed to read default placeholder: {}", bytes.error().message()));
    return json_string(data_url("image/png", *bytes));
}

Result<std::string> set_scene_placeholder(app::Application& app, const app::Arguments& args,
                                          Shared<VirtualCameraDevices>& cameras) {
    auto scene_id = TRY(args.get<std::string>("sceneId"));
    auto path = TRY(args.get<std::string>("path"));
    TRY(check_scene_id(scene_id));
    auto folder = TRY(resolve_app_data_dir(app));
    if (!file_exists(path))
        return fail(fmt::format("File not found: {}", path));
    TRY(check_image_file(path, path));

    VirtualCameraOutput changed;
    {
        auto lock = lock_virtual_cameras(folder);
        auto model = load_virtual_cameras(folder);
        auto* output = find_output(model, scene_id);
        if (!output)
            return fail(fmt::format("No output with id {}", scene_id));
        auto copy = folder / fmt::format("placeholder_{}.{}", scene_id, copy_extension(path));
        if (auto copied = copy_image_file(path, copy); !copied)
            return fail(fmt::format("Failed to copy scene placeholder: {}", copied.error().message()));
        output->placeholder_image = utf8::lossy(copy.string());
        if (auto saved = save_virtual_cameras(folder, model, lock); !saved)
            return std::unexpected(save_refusal(saved.error()));
        changed = *output;
    }
    push_into_camera(cameras, changed, *changed.placeholder_image, ffmpeg_path_or_default(find_ffmpeg(app)));
    return json_string(*changed.placeholder_image);
}

Result<std::string> reset_scene_placeholder(app::Application& app, const app::Arguments& args,
                                            Shared<VirtualCameraDevices>& cameras) {
    auto scene_id = TRY(args.get<std::string>("sceneId"));
    TRY(check_scene_id(scene_id));
    auto folder = TRY(resolve_app_data_dir(app));

    VirtualCameraOutput changed;
    {
        auto lock = lock_virtual_cameras(folder);
        auto model = load_virtual_cameras(folder);
        auto* output = find_output(model, scene_id);
        if (!output)
            return fail(fmt::format("No output with id {}", scene_id));
        if (output->placeholder_image) {
            std::filesystem::path recorded = *output->placeholder_image;
            std::error_code ignored;
            if (is_own_copy(recorded, folder, scene_id))
                std::filesystem::remove(recorded, ignored);
            output->placeholder_image.reset();
        }
        if (auto saved = save_virtual_cameras(folder, model, lock); !saved)
            return std::unexpected(save_refusal(saved.error()));
        changed = *output;
    }
    auto config = config::load_config().value_or(config::default_config());
    auto picture = resolve_placeholder_path(folder, config.virtual_cameras.placeholder_image);
    push_into_camera(cameras, changed, picture, ffmpeg_path_or_default(find_ffmpeg(app)));
    return std::string(app::kJsonNull);
}

}  // namespace

void register_scene_placeholder_commands(app::CommandRegistry& registry, VcamShared& shared) {
    using app::Dispatch;
    registry.add("get_scene_placeholder_base64", Dispatch::task, get_scene_placeholder_base64);
    // Both may run FFmpeg for the scene's camera: threads of their own.
    registry.add("set_scene_placeholder", Dispatch::blocking,
                 [cameras = shared.virtual_cameras](app::Application& app, const app::Arguments& args) {
                     return set_scene_placeholder(app, args, *cameras);
                 });
    registry.add("reset_scene_placeholder", Dispatch::blocking,
                 [cameras = shared.virtual_cameras](app::Application& app, const app::Arguments& args) {
                     return reset_scene_placeholder(app, args, *cameras);
                 });
}

}  // namespace odb::vcam
