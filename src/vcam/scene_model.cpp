#include "vcam/scene_model.h"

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

enum class Loaded { missing, valid, unreadable, invalid };

struct LoadOutcome {
    Loaded state;
    VirtualCamerasData data;
    std::string read_error;
};

LoadOutcome load_file(const std::filesystem::path& path) {
    if (!config::files::entry_exists(path))
        return {Loaded::missing, {}, {}};
    auto text = config::files::read_text_file(path);
    if (!text)
        return {Loaded::unreadable, {}, to_string(text.error())};
    auto data = parse_virtual_cameras(*text);
    if (!data)
        return {Loaded::invalid, {}, {}};
    return {Loaded::valid, std::move(*data), {}};
}

// virtual_cameras.json.invalid-20261215T071905Z, with -2, -3 ... when taken.
std::filesystem::path aside_path(const std::filesystem::path& path) {
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string base = fmt::format("{}.invalid-{:%Y%m%dT%H%M%SZ}", path.filename().string(), now);
    auto candidate = path.parent_path() / base;
    for (int n = 2; config::files::entry_exists(candidate); ++n)
        candidate = path.parent_path() / fmt::format("{}-{}", base, n);
    return candidate;
}

// A file that would load as the empty model is kept, not overwritten: one
// typo must not cost every scene. Only plain files are moved.
Result<void> move_aside_if_invalid(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
        return {};
    auto outcome = load_file(path);
    if (outcome.state != Loaded::unreadable && outcome.state != Loaded::invalid)
        return {};
    auto aside = aside_path(path);
    if (std::rename(path.c_str(), aside.c_str()) != 0)
        return std::unexpected(call_error("rename", errno));
    log::warn(kTarget, "virtual_cameras.json could not be loaded; moved it aside to {}", aside.string());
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
    auto document = TRY(json_text::parse_strict(text));
    return record::read_json<VirtualCamerasData>(document);
}

Result<std::vector<Layer>> read_layers(const SortedJson& value) { return record::read_json<std::vector<Layer>>(value); }

VirtualCamerasData load_virtual_cameras(const std::filesystem::path& app_data_folder) {
    auto outcome = load_file(virtual_cameras_path(app_data_folder));
    if (outcome.state == Loaded::unreadable)
        log::error(kTarget, "Failed to read virtual_cameras.json: {}", outcome.read_error);
    return std::move(outcome.data);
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

Result<void> save_virtual_cameras(const std::filesystem::path& app_data_folder, const VirtualCamerasData& data,
                                  const VirtualCamerasLock&) {
    auto text = cameras_to_file_text(data);
    if (!text)
        return fail("Failed to serialize virtual cameras", text.error());
    // The reader refuses a larger file, and every scene with it: such a
    // change is refused here, the file staying as it was.
    if (text->size() > config::files::kMaxTextFileBytes)
        return fail("Failed to write virtual_cameras.json",
                    Error(fmt::format("the file would be larger than {} MiB", config::files::kMaxTextFileBytes >> 20)));
    auto path = virtual_cameras_path(app_data_folder);
    if (auto moved = move_aside_if_invalid(path); !moved)
        return fail("Failed to write virtual_cameras.json", moved.error());
    if (auto written = replace_file_atomically(path, *text); !written)
        return fail("Failed to write virtual_cameras.json", written.error());
    return {};
}

Result<void> save_virtual_cameras(const std::filesystem::path& app_data_folder, const VirtualCamerasData& data) {
    auto lock = lock_virtual_cameras(app_data_folder);
    return save_virtual_cameras(app_data_folder, data, lock);
}

}  // namespace odb::vcam
