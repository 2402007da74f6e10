#pragma once

// config.toml: the main configuration, in the working directory.
// Nothing is cached: every user loads the file when it needs it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record.h"

namespace odb::config {

// The host under which the local Home Assistant server is usually reached.
std::string default_broker();

struct HomeAssistantConfig {
    std::optional<std::string> url;
    std::optional<std::string> access_token;
    bool operator==(const HomeAssistantConfig&) const = default;
};

struct MqttConfig {
    std::string broker = default_broker();
    std::uint16_t port = 1883;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const MqttConfig&) const = default;
};

struct TriggersConfig {
    bool monitor_idle = true;
    std::uint32_t idle_timeout = 300;
    bool monitor_screen_lock = true;
    bool operator==(const TriggersConfig&) const = default;
};

struct ActionsConfig {
    bool allow_shutdown = true;
    bool allow_restart = true;
    bool allow_lock = true;
    bool allow_sleep = true;
    bool confirm_shutdown = true;
    bool confirm_restart = true;
    bool operator==(const ActionsConfig&) const = default;
};

struct CameraConfig {
    std::optional<std::string> stream_url;
    bool operator==(const CameraConfig&) const = default;
};

struct VirtualCamerasConfig {
    std::optional<std::string> placeholder_image;
    bool operator==(const VirtualCamerasConfig&) const = default;
};

struct NowPlayingConfig {
    bool enabled = false;
    std::optional<std::string> audio_device;
    std::optional<std::string> acoustid_api_key;
    std::optional<std::string> discord_app_id;
    std::uint32_t snippet_duration = 5;
    std::uint32_t check_interval = 30;
    bool operator==(const NowPlayingConfig&) const = default;
};

struct Config {
    HomeAssistantConfig homeassistant;
    MqttConfig mqtt;
    TriggersConfig triggers;
    ActionsConfig actions;
    CameraConfig camera;
    VirtualCamerasConfig virtual_cameras;
    NowPlayingConfig now_playing;
    bool operator==(const Config&) const = default;
};

MqttConfig default_mqtt_config();
Config default_config();

// Reads config.toml from the working directory. A missing file gives
// default_config() (and two log lines); an unreadable or unparsable one is
// an error ("Failed to read config.toml", "Failed to parse config.toml")
// whose cause holds the detail.
Result<Config> load_config();

// Whether config.toml is there to be read, in the working directory.
bool config_file_present();

// Replaces config.toml with the whole record. A new file is created with
// mode 0600, as it holds passwords; an existing one keeps its mode.
Result<void> save_config(const Config& config);

// The compact JSON form: every key present, absent texts as null.
std::string config_to_json(const Config& config);
// Reads the JSON form (object or array); any other value is a type error
// expecting "struct Config".
Result<Config> config_from_json(const nlohmann::json& value);

// The file's exact text as save_config writes it.
std::string config_to_toml(const Config& config);

}  // namespace odb::config

namespace odb::record {

template <>
struct RecordTraits<config::HomeAssistantConfig> {
    static constexpr std::string_view name = "HomeAssistantConfig";
    static const auto& fields() {
        using T = config::HomeAssistantConfig;
        static const auto list = std::tuple{optional("url", &T::url), optional("access_token", &T::access_token)};
        return list;
    }
};

template <>
struct RecordTraits<config::MqttConfig> {
    static constexpr std::string_view name = "MqttConfig";
    static const auto& fields() {
        using T = config::MqttConfig;
        static const auto list = std::tuple{defaulted("broker", &T::broker, config::default_broker()),
                                            defaulted("port", &T::port, 1883), optional("username", &T::username),
                                            optional("password", &T::password)};
        return list;
    }
};

template <>
struct RecordTraits<config::TriggersConfig> {
    static constexpr std::string_view name = "TriggersConfig";
    static const auto& fields() {
        using T = config::TriggersConfig;
        static const auto list = std::tuple{defaulted("monitor_idle", &T::monitor_idle, true),
                                            defaulted("idle_timeout", &T::idle_timeout, 300),
                                            defaulted("monitor_screen_lock", &T::monitor_screen_lock, true)};
        return list;
    }
};

template <>
struct RecordTraits<config::ActionsConfig> {
    static constexpr std::string_view name = "ActionsConfig";
    static const auto& fields() {
        using T = config::ActionsConfig;
        static const auto list = std::tuple{defaulted("allow_shutdown", &T::allow_shutdown, true),
                                            defaulted("allow_restart", &T::allow_restart, true),
                                            defaulted("allow_lock", &T::allow_lock, true),
                                            defaulted("allow_sleep", &T::allow_sleep, true),
                                            defaulted("confirm_shutdown", &T::confirm_shutdown, true),
                                            defaulted("confirm_restart", &T::confirm_restart, true)};
        return list;
    }
};

template <>
struct RecordTraits<config::CameraConfig> {
    static constexpr std::string_view name = "CameraConfig";
    static const auto& fields() {
        static const auto list = std::tuple{optional("stream_url", &config::CameraConfig::stream_url)};
        return list;
    }
};

template <>
struct RecordTraits<config::VirtualCamerasConfig> {
    static constexpr std::string_view name = "VirtualCamerasConfig";
    static const auto& fields() {
        static const auto list =
            std::tuple{optional("placeholder_image", &config::VirtualCamerasConfig::placeholder_image)};
        return list;
    }
};

template <>
struct RecordTraits<config::NowPlayingConfig> {
    static constexpr std::string_view name = "NowPlayingConfig";
    static const auto& fields() {
        using T = config::NowPlayingConfig;
        static const auto list = std::tuple{defaulted("enabled", &T::enabled, false),
                                            optional("audio_device", &T::audio_device),
                                            optional("acoustid_api_key", &T::acoustid_api_key),
                                            optional("discord_app_id", &T::discord_app_id),
                                            defaulted("snippet_duration", &T::snippet_duration, 5),
                                            defaulted("check_interval", &T::check_interval, 30)};
        return list;
    }
};

template <>
struct RecordTraits<config::Config> {
    static constexpr std::string_view name = "Config";
    static const auto& fields() {
        using T = config::Config;
        static const auto list =
            std::tuple{defaulted("homeassistant", &T::homeassistant, {}),
                       defaulted("mqtt", &T::mqtt, config::default_mqtt_config()),
                       defaulted("triggers", &T::triggers, {}),
                       defaulted("actions", &T::actions, {}),
                       defaulted("camera", &T::camera, {}),
                       defaulted("virtual_cameras", &T::virtual_cameras, {}),
                       defaulted("now_playing", &T::now_playing, {})};
        return list;
    }
};

}  // namespace odb::record
