#pragma once

// settings.toml: the per-user application settings, in lanternpost-app
// under the XDG config home. Created with the defaults by the first load.
// Errors are plain texts (the Error's message holds the whole text).

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/record.h"

namespace odb::config {

struct AppSettings {
    bool auto_start = false;
    bool start_minimized = false;
    bool minimize_to_tray = false;
    std::int32_t master_volume = 100;
    std::int32_t countdown_duration = 10;
    bool operator==(const AppSettings&) const = default;
};

// The path of settings.toml; creates the folder on every call.
// Errors: "Could not find config directory", "Failed to create config directory: {}".
Result<std::filesystem::path> settings_path();

// A missing file is created with the defaults. Errors: those of
// settings_path, "Failed to read settings file: {}", "Failed to parse
// settings file: {}", or the save's error when the defaults cannot be written.
Result<AppSettings> load_settings();

// Errors: those of settings_path, "Failed to write settings file: {}".
Result<void> save_settings(const AppSettings& settings);

// Writes (on) or removes (off) the autostart entry for `executable_path`
// and logs "Enabled autostart for: {}" / "Disabled autostart".
Result<void> set_autostart(bool enabled, const std::string& executable_path);

// At a start with autostart on: the entry follows `executable_path` and
// keeps its folder and all a desktop added to it; a deleted entry stays
// deleted. Logs "Autostart entry updated for: {}" when it changed.
Result<void> follow_program_in_autostart(const std::string& executable_path);

// The file's exact text.
std::string settings_to_toml(const AppSettings& settings);
// The compact JSON form, {"autoStart":false,...}.
std::string app_settings_to_json(const AppSettings& settings);
// All five keys required.
Result<AppSettings> app_settings_from_json(const nlohmann::json& value);

}  // namespace odb::config

namespace odb::record {

template <>
struct RecordTraits<config::AppSettings> {
    static constexpr std::string_view name = "AppSettings";
    static const auto& fields() {
        using T = config::AppSettings;
        static const auto list = std::tuple{required("autoStart", &T::auto_start).debug_as("auto_start"),
                                            required("startMinimized", &T::start_minimized).debug_as("start_minimized"),
                                            required("minimizeToTray", &T::minimize_to_tray).debug_as("minimize_to_tray"),
                                            required("masterVolume", &T::master_volume).debug_as("master_volume"),
                                            required("countdownDuration", &T::countdown_duration)
                                                .debug_as("countdown_duration")};
        return list;
    }
};

}  // namespace odb::record
