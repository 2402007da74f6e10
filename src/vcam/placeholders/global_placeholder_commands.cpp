// The global placeholder: placeholder.png (the default, copied in at start-up)
// or placeholder_custom.png (the user's last choice, named in config.toml).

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
#include "vcam/scenes/scene_model.h"
#include "vcam/tools/app_data.h"
#include "vcam/tools/ffmpeg_image.h"
#include "vcam/tools/tool_lookup.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";

std::string json_string(const std::string& text) { return to_compact_json(OrderedJson(utf8::lossy(text))); }

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The configured picture when it is set and there; none otherwise.
std::optional<std::string> configured_placeholder() {
    auto config = config::load_config().value_or(config::default_config());
    auto& configured = config.virtual_cameras.placeholder_image;
    if (configured && !configured->empty() && file_exists(*configured))
        return configured;
    return std::nullopt;
}

Result<std::string> get_placeholder_image(app::Application& app, const app::Arguments&) {
    if (auto configured = configured_placeholder())
        return json_string(*configured);
    auto folder = TRY(resolve_app_data_dir(app));
    auto fallback = folder / "placeholder.png";
    if (!file_exists(fallback))
        return std::string(app::kJsonNull);
    return json_string(fallback.string());
}

Result<std::string> get_placeholder_image_base64(app::Application& app, const app::Arguments&) {
    std::filesystem::path picture;
    if (auto configured = configured_placeholder()) {
        picture = *configured;
    } else {
        picture = TRY(resolve_app_data_dir(app)) / "placeholder.png";
        if (!file_exists(picture))
            return std::string(app::kJsonNull);
    }
    auto bytes = read_image_file(picture);
    if (!bytes)
        return fail(fmt::format("Failed to read placeholder: {}", bytes.error().message()));
    return json_string(data_url(image_media_type(picture), *bytes));
}

// A config.toml that cannot be read is never replaced by the defaults with
// one key changed: the user's settings in it would be lost.
Result<config::Config> load_config_to_change() {
    auto config = config::load_config();
    if (!config) {
        log::error(kTarget, "{}", config.error().full_text());
        return fail(fmt::format("Failed to load config: {}", config.error().message()));
    }
    return config;
}

Result<void> save_changed_config(app::Application& app, const config::Config& config) {
    if (auto saved = config::save_config(config); !saved) {
        log::error(kTarget, "{}", saved.error().full_text());
        return fail(fmt::format("Failed to save config: {}", saved.error().full_text()));
    }
    // The main window reloads, so that its next save does not write the old value back.
    if (auto emitted = app.shell().emit("config-changed", app::kJsonNull); !emitted)
        log::warn(kTarget, "Failed to emit config change: {}", emitted.error().message());
    return {};
}

Result<std::string> set_placeholder_image(app::Application& app, const app::Arguments& args,
                                          Shared<VirtualCameraDevices>& cameras) {
    auto path = TRY(args.get<std::string>("path"));
    auto folder = TRY(resolve_app_data_dir(app));
    if (!file_exists(path))
        return fail(fmt::format("File not found: {}", path));
    TRY(check_image_file(path, path));
    auto copy = folder / "placeholder_custom.png";
    if (auto copied = copy_image_file(path, copy); !copied)
        return fail(fmt::format("Failed to copy placeholder image: {}", copied.error().message()));

    auto config = TRY(load_config_to_change());
    auto copy_text = utf8::lossy(copy.string());
    config.virtual_cameras.placeholder_image = copy_text;
    TRY(save_changed_config(app, config));

    auto model = load_virtual_cameras(folder);
    auto ffmpeg = ffmpeg_path_or_default(find_ffmpeg(app));
    auto picture = resolve_placeholder_path(folder, copy_text);
    {
        auto devices = cameras.lock();
        for (const auto& output : model.outputs) {
            if (output.placeholder_image && !output.placeholder_image->empty() &&
                file_exists(*output.placeholder_image))
                continue;
            auto running = devices->devices.find(output.id);
            if (running == devices->devices.end() || !running->second || !running->second->pending)
                continue;
            const bool painted = devices->active_outputs.contains(output.id);
            const auto source = placeholder_source(picture, output.width, output.height);
            if (painted && (!source || !running->second->writer))
                continue;
            auto rgba = ffmpeg_image_to_rgba(picture, output.width, output.height, ffmpeg);
            if (!rgba)
                continue;
            // Kept for the ending, which then needs no render of its own.
            if (source && running->second->writer)
                keep_placeholder_ahead(*running->second->writer, *rgba, *source);
            // As a streamed frame would arrive: the frame thread writes it as
            // a live frame; the stored placeholder slot stays as it was.
            if (!painted)
                set_pending_frame(*running->second->pending, std::move(*rgba));
        }
    }
    return json_string(copy_text);
}

Result<std::string> reset_placeholder_image(app::Application& app, const app::Arguments&) {
    auto config = TRY(load_config_to_change());
    config.virtual_cameras.placeholder_image.reset();
    TRY(save_changed_config(app, config));
    return std::string(app::kJsonNull);
}

}  // namespace

void register_global_placeholder_commands(app::CommandRegistry& registry, VcamShared& shared) {
    using app::Dispatch;
    registry.add("get_placeholder_image", Dispatch::task, get_placeholder_image);
    registry.add("get_placeholder_image_base64", Dispatch::task, get_placeholder_image_base64);
    // FFmpeg runs once per idle camera: a thread of its own, not a worker.
    registry.add("set_placeholder_image", Dispatch::blocking,
                 [cameras = shared.virtual_cameras](app::Application& app, const app::Arguments& args) {
                     return set_placeholder_image(app, args, *cameras);
                 });
    registry.add("reset_placeholder_image", Dispatch::task, reset_placeholder_image);
}

void register_placeholder_commands(app::CommandRegistry& registry, VcamShared& shared) {
    register_global_placeholder_commands(registry, shared);
    register_scene_placeholder_commands(registry, shared);
}

}  // namespace odb::vcam
