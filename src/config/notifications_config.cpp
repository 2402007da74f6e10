#include "config/notifications_config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/files.h"
#include "core/log.h"
#include "core/log_bound.h"
#include "core/record_toml.h"

namespace odb::config {
namespace {

constexpr std::string_view kTarget = "app_lib::notifications_config";
constexpr const char* kFileName = "notifications.toml";

}  // namespace

float round_volume(float volume) {
    float scaled = volume * 100.0f;
    float rounded = std::round(scaled);
    return rounded / 100.0f;
}

double serialize_volume_rounded(float volume) {
    // The exact binary value rounded to two decimals, ties to even; the
    // charconv functions ignore the locale, which GTK sets from the environment.
    char text[512];
    auto written = std::to_chars(text, text + sizeof text, static_cast<double>(volume), std::chars_format::fixed, 2);
    double value = 0;
    if (written.ec != std::errc() || std::from_chars(text, written.ptr, value).ec != std::errc())
        return static_cast<double>(volume);
    return value;
}

NotificationsLock::NotificationsLock() : lock_(kFileName) {}

NotificationsLock lock_notifications() { return NotificationsLock(); }

std::string notifications_to_toml(const NotificationsConfig& config) {
    if (config.profiles.empty())
        return "[profiles]\n";
    std::string out;
    for (const auto& [key, profile] : config.profiles) {
        if (!out.empty())
            out += "\n";
        out += "[profiles." + record::toml_key(key) + "]\n";
        out += record::toml_key_values(profile);
    }
    return out;
}

OrderedJson profiles_to_json(const NotificationsConfig& config) {
    OrderedJson out = OrderedJson::array();
    for (const auto& [key, profile] : config.profiles)
        out.push_back(record::to_json(profile));
    return out;
}

Result<NotificationsConfig> load_notifications_config() {
    if (!files::entry_exists(kFileName)) {
        log::info(kTarget, "notifications.toml not found, using default configuration");
        return NotificationsConfig{};
    }
    auto text = files::read_text_file(kFileName);
    if (!text)
        return fail("Failed to read notifications.toml", std::move(text).error());
    // The whole file and a line per profile at every load would push every
    // failure out of the log files within minutes once there are many
    // profiles: they are a developer's.
    log::debug(kTarget, "TOML content:\n{}", *text);
    auto config = record::read_toml_text<NotificationsConfig>(*text);
    if (!config)
        return fail("Failed to parse notifications.toml", std::move(config).error());
    log::info(kTarget, "Loaded notifications configuration from notifications.toml");
    for (const auto& [key, profile] : config->profiles)
        log::debug(kTarget, "Loaded profile '{}': sound_path = {}, volume = {}", log::bounded(key),
                  log::bounded(record::ValueCodec<std::optional<std::string>>::debug(profile.sound_path)),
                  shortest_number(profile.volume, false));
    return config;
}

Result<void> save_notifications_config(const NotificationsConfig& config, const NotificationsLock&) {
    // The writer cannot fail, so "Failed to serialize notifications config" never arises.
    remove_stale_temporaries(kFileName);
    auto written = replace_file_atomically(kFileName, notifications_to_toml(config));
    if (!written)
        return fail("Failed to write notifications.toml", std::move(written).error());
    log::info(kTarget, "Saved notifications configuration to notifications.toml");
    return {};
}

Result<void> save_notifications_config(const NotificationsConfig& config) {
    auto lock = lock_notifications();
    return save_notifications_config(config, lock);
}

}  // namespace odb::config
