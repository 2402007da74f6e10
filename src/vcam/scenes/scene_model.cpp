/*
 * Keeps the scene model in one JSON file in the app-data folder: every load reads it whole and
 * every save rewrites it whole. load_file sorts the file into missing, valid, unreadable or
 * invalid, and the public loaders turn every state but valid into the empty model. A save
 * serialises the model, checks the size bound, moves a file that would not load aside, then
 * replaces the file atomically.
 */
#include "vcam/scenes/scene_model.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/files.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/os_error.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib::virtual_camera";
constexpr char kFileName[] = "virtual_cameras.json";
constexpr char kWriteFailed[] = "Failed to write virtual_cameras.json";

// Missing is kept apart from the failing states: only an unreadable or invalid file is moved aside
// before a save.
enum class Loaded { missing, valid, unreadable, invalid };

struct LoadOutcome {
    Loaded state;
    VirtualCamerasData data;
    std::string read_error;
    // Scenes may be in the file that the model lacks.
    bool scenes_unknown = false;
};

// A JSON value that is not the model may still hold outputs; null, or an
// object without outputs or with none ({}), holds no scene.
bool may_hold_outputs(const SortedJson& document) {
    // An outputs key of any value except an empty array counts, so outputs of a wrong type still
    // flag unknown scenes.
    if (document.is_object()) {
        auto outputs = document.find("outputs");
        return outputs != document.end() && !(outputs->is_array() && outputs->empty());
    }
    return document.is_array() && !document.empty();
}

LoadOutcome load_file(const std::filesystem::path& path) {
    if (!config::files::entry_exists(path))
        return {Loaded::missing, {}, {}};
    auto text = config::files::read_text_file(path);
    if (!text)
        return {Loaded::unreadable, {}, to_string(text.error()), true};
    auto document = json_text::parse_strict(*text);
    if (!document)
        return {Loaded::invalid, {}, {}, true};
    auto data = record::read_json<VirtualCamerasData>(*document);
    // JSON that breaks the model's rules flags unknown scenes only when outputs may be there; {}
    // or null flags none.
    if (!data)
        return {Loaded::invalid, {}, {}, may_hold_outputs(*document)};
    return {Loaded::valid, std::move(*data), {}};
}

// virtual_cameras.json.invalid-20261215T071905Z, with -2, -3 ... when taken.
std::filesystem::path aside_path(const std::filesystem::path& path) {
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string base = fmt::format("{}.invalid-{:%Y%m%dT%H%M%SZ}", path.filename().string(), now);
    auto candidate = path.parent_path() / base;
    // A second move within the same clock second tries base-2, then base-3, until no entry of that
    // name exists.
    for (int n = 2; config::files::entry_exists(candidate); ++n)
        candidate = path.parent_path() / fmt::format("{}-{}", base, n);
    return candidate;
}

// A file that would load as the empty model is kept, not overwritten: one
// typo must not cost every scene. Only plain files are moved.
Result<void> move_aside_if_invalid(const std::filesystem::path& path) {
    struct stat info{};
    // A missing path, a folder or a special file is left alone and the save goes on; a link
    // passes, and load_file then reads its target.
    if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
        return {};
    auto outcome = load_file(path);
    // Even {}, which holds no scene, fails the model's required fields and so is kept aside.
    if (outcome.state != Loaded::unreadable && outcome.state != Loaded::invalid)
        return {};
    auto aside = aside_path(path);
    // rename moves the link itself, not its target; a failure stops the save with the errno text.
    if (std::rename(path.c_str(), aside.c_str()) != 0)
        return std::unexpected(call_error("rename", errno));
    log::warn(kTarget, "virtual_cameras.json could not be loaded; moved it aside to {}", aside.string());
    return {};
}

std::string too_large_reason() {
    // Shifting by 20 divides by 1048576, so a 4 MiB bound prints as 4.
    return fmt::format("the file would be larger than the {} MiB its reader takes",
                       config::files::kMaxTextFileBytes >> 20);
}

// The reader refuses a larger file, and every scene with it: such a change
// is refused, the file staying as it was.
Result<void> check_text_size(const std::string& text) {
    if (text.size() > config::files::kMaxTextFileBytes)
        return std::unexpected(Error(ErrorKind::too_large, kWriteFailed, Error(too_large_reason())));
    return {};
}

}  // namespace

std::filesystem::path virtual_cameras_path(const std::filesystem::path& app_data_folder) {
    return app_data_folder / kFileName;
}

VirtualCamerasLock::VirtualCamerasLock(const std::filesystem::path& app_data_folder)
    : lock_(virtual_cameras_path(app_data_folder)) {}

VirtualCamerasLock lock_virtual_cameras(const std::filesystem::path& app_data_folder) {
    return VirtualCamerasLock(app_data_folder);
}

Result<VirtualCamerasData> parse_virtual_cameras(std::string_view text) {
    // Unlike the loaders, any failure here comes back as an error instead of the empty model.
    auto document = TRY(json_text::parse_strict(text));
    return record::read_json<VirtualCamerasData>(document);
}

Result<std::vector<Layer>> read_layers(const SortedJson& value) { return record::read_json<std::vector<Layer>>(value); }

CheckedVirtualCameras load_virtual_cameras_checked(const std::filesystem::path& app_data_folder) {
    auto outcome = load_file(virtual_cameras_path(app_data_folder));
    // Invalid JSON is not logged here; a later save warns when it moves that file aside.
    if (outcome.state == Loaded::unreadable)
        log::error(kTarget, "Failed to read virtual_cameras.json: {}", outcome.read_error);
    return {std::move(outcome.data), outcome.scenes_unknown};
}

VirtualCamerasData load_virtual_cameras(const std::filesystem::path& app_data_folder) {
    return load_virtual_cameras_checked(app_data_folder).model;
}

Result<void> check_virtual_cameras_size(const VirtualCamerasData& data) {
    auto text = cameras_to_file_text(data);
    if (!text)
        return {};
    return check_text_size(*text);
}

Error save_refusal(const Error& save_error) {
    // full_text carries the cause chain, so the reply names the system's or the bound's reason.
    return Error(fmt::format("Failed to save virtual cameras: {}", save_error.full_text()));
}

Result<std::string> cameras_to_file_text(const VirtualCamerasData& data) {
    return json_text::write(record::to_json(data), json_text::Layout::pretty);
}

std::string cameras_to_json(const VirtualCamerasData& data) {
    // A reply cannot fail; a text that is not UTF-8 (a path, say) goes out
    // with replacement characters.
    return json_text::write(record::to_json(data), json_text::Layout::compact, json_text::BadText::replace)
        .value_or("{}");
}

// The lock is never read: requiring it only makes callers show they hold the model's lock.
Result<void> save_virtual_cameras(const std::filesystem::path& app_data_folder, const VirtualCamerasData& data,
                                  const VirtualCamerasLock&) {
    auto text = cameras_to_file_text(data);
    if (!text)
        return fail("Failed to serialize virtual cameras", text.error());
    // Checked before the disk is touched, so a refused save leaves even an unloadable file in
    // place.
    TRY(check_text_size(*text));
    auto path = virtual_cameras_path(app_data_folder);
    // A failed move stops the save, so an unloadable file is never overwritten.
    if (auto moved = move_aside_if_invalid(path); !moved)
        return fail(kWriteFailed, moved.error());
    if (auto written = replace_file_atomically(path, *text); !written)
        return fail(kWriteFailed, written.error());
    return {};
}

Result<void> save_virtual_cameras(const std::filesystem::path& app_data_folder, const VirtualCamerasData& data) {
    // Held until return, across both the move aside and the replace.
    auto lock = lock_virtual_cameras(app_data_folder);
    return save_virtual_cameras(app_data_folder, data, lock);
}

}  // namespace odb::vcam
