/*
 * Locates the per-user settings.toml, creating its folder on each lookup, and loads, saves and
 * converts AppSettings through the record layer's TOML and JSON forms. Loading and saving both
 * start from settings_path, and a load that finds no file saves the defaults first. File-layer
 * failures are wrapped in fixed prefixes that carry the underlying message. The autostart
 * functions hand off to the platform layer and log only after it succeeds.
 */
#include "config/settings.h"

#include "config/files.h"
#include "core/log.h"
#include "core/record_toml.h"
#include "platform/autostart.h"

namespace odb::config {
namespace {

constexpr std::string_view kTarget = "app_lib::settings";

}  // namespace

// The folder is created before the file name is joined, so a caller can write to the returned path
// at once; a folder that cannot be found gives a bare text with no underlying message.
Result<std::filesystem::path> settings_path() {
    auto folder = files::user_settings_folder();
    if (!folder)
        return fail("Could not find config directory");
    auto created = files::create_folder_all(*folder);
    if (!created)
        return fail(fmt::format("Failed to create config directory: {}", created.error().message()));
    return *folder / "settings.toml";
}

std::string settings_to_toml(const AppSettings& settings) { return record::toml_key_values(settings); }

Result<AppSettings> load_settings() {
    auto path = TRY(settings_path());
    // A first run writes the defaults to disk, and if that save fails its error is returned
    // instead of the defaults, so an unwritable folder makes the load fail.
    if (!files::entry_exists(path)) {
        log::info(kTarget, "Settings file not found, creating default settings");
        AppSettings defaults;
        TRY(save_settings(defaults));
        return defaults;
    }
    auto text = files::read_text_file(path);
    if (!text)
        return fail(fmt::format("Failed to read settings file: {}", text.error().message()));
    auto settings = record::read_toml_text<AppSettings>(*text);
    if (!settings)
        return fail(fmt::format("Failed to parse settings file: {}", settings.error().message()));
    log::info(kTarget, "Loaded settings: {}", record::debug_form(*settings));
    return settings;
}

Result<void> save_settings(const AppSettings& settings) {
    auto path = TRY(settings_path());
    // The writer cannot fail, so "Failed to serialize settings: {}" never arises.
    auto saved = files::save_file(path, settings_to_toml(settings));
    if (!saved)
        return fail(fmt::format("Failed to write settings file: {}", saved.error().message()));
    log::info(kTarget, "Saved settings: {}", record::debug_form(settings));
    return {};
}

Result<void> set_autostart(bool enabled, const std::string& executable_path) {
    if (enabled) {
        TRY(platform::enable_autostart(executable_path));
        log::info(kTarget, "Enabled autostart for: {}", executable_path);
    } else {
        TRY(platform::disable_autostart());
        log::info(kTarget, "Disabled autostart");
    }
    return {};
}

// Success is returned whether or not the entry changed; only a true result from the platform call
// leads to the log line.
Result<void> follow_program_in_autostart(const std::string& executable_path) {
    if (TRY(platform::follow_program_in_autostart(executable_path)))
        log::info(kTarget, "Autostart entry updated for: {}", executable_path);
    return {};
}

std::string app_settings_to_json(const AppSettings& settings) {
    return to_compact_json(record::to_json(settings));
}

Result<AppSettings> app_settings_from_json(const nlohmann::json& value) {
    return record::read_json<AppSettings>(value);
}

}  // namespace odb::config
