/*
 * Converts the Config record to and from TOML and JSON through the record field tables, and loads
 * or saves config.toml in the working directory. Loading reads the file text, parses it as TOML,
 * then maps the table to the record, each failure wrapped with its cause; a missing file falls
 * back to the defaults.
 */
#include "config/config.h"

#include "config/config_toml.h"
#include "config/files.h"
#include "core/log.h"
#include "core/record_toml.h"

namespace odb::config {
namespace {

constexpr std::string_view kTarget = "app_lib::config";
constexpr const char* kFileName = "config.toml";

template <class Section>
void append_section(std::string& out, std::string_view key, const Section& section) {
    // A blank line between sections and none before the first, so the text starts with its first
    // header.
    if (!out.empty())
        out += "\n";
    out += fmt::format("[{}]\n", key);
    out += record::toml_key_values(section);
}

}  // namespace

std::string default_broker() { return "homeassistant.local"; }

MqttConfig default_mqtt_config() { return MqttConfig{}; }

Config default_config() { return Config{}; }

// Every section goes out in this fixed order with its own table header, whether or not its values
// differ from the defaults.
std::string config_to_toml(const Config& config) {
    std::string out;
    append_section(out, "homeassistant", config.homeassistant);
    append_section(out, "mqtt", config.mqtt);
    append_section(out, "triggers", config.triggers);
    append_section(out, "actions", config.actions);
    append_section(out, "camera", config.camera);
    append_section(out, "virtual_cameras", config.virtual_cameras);
    append_section(out, "now_playing", config.now_playing);
    return out;
}

Result<Config> config_from_toml(const toml::table& document) { return record::read_toml<Config>(document); }

bool config_file_present() { return files::entry_exists(kFileName); }

Result<Config> load_config() {
    // Checked with entry_exists, so a directory or unreadable entry named config.toml counts as
    // present and fails in the read below rather than giving defaults.
    if (!files::entry_exists(kFileName)) {
        log::warn(kTarget, "config.toml not found, using default configuration");
        log::info(kTarget, "Create a config.toml file (see config.example.toml) to customize settings");
        return default_config();
    }
    auto text = files::read_text_file(kFileName);
    // The read error becomes the cause under a fixed message, so callers can tell which stage
    // failed.
    if (!text)
        return fail("Failed to read config.toml", std::move(text).error());
    auto document = record::parse_toml(*text);
    if (!document)
        return fail("Failed to parse config.toml", std::move(document).error());
    auto config = config_from_toml(*document);
    if (!config)
        return fail("Failed to parse config.toml", std::move(config).error());
    log::info(kTarget, "Loaded configuration from config.toml");
    return config;
}

Result<void> save_config(const Config& config) {
    // The writer cannot fail, so "Failed to serialize config" never arises.
    auto saved = files::save_file(kFileName, config_to_toml(config), 0600);
    if (!saved)
        return fail("Failed to write config.toml", std::move(saved).error());
    log::info(kTarget, "Saved configuration to config.toml");
    return {};
}

std::string config_to_json(const Config& config) { return to_compact_json(record::to_json(config)); }

Result<Config> config_from_json(const nlohmann::json& value) { return record::read_json<Config>(value); }

}  // namespace odb::config
