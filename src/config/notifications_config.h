#pragma once

// notifications.toml: the notification profiles, in the working directory.
//
// Locking: every save takes the file's PathLock, so saves never mix and
// land in the order asked. A load-change-save sequence that must not lose
// a concurrent change holds the lock across all three steps:
//
//   auto lock = lock_notifications();
//   auto config = TRY(load_notifications_config());
//   config.profiles[name] = profile;
//   TRY(save_notifications_config(config, lock));
//
// Loads take no lock (a save replaces the file in one rename, so a load
// sees either the old or the new file); the overload taking the held lock
// saves without locking again.

#include <map>
#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/record.h"

namespace odb::config {

struct NotificationProfile {
    std::string name;
    std::string title;
    std::string message;
    std::optional<std::string> sound_path;
    std::optional<std::string> image_path;
    bool enabled = false;
    float volume = 1.0f;  // always held at two decimals
    bool muted = false;
    bool operator==(const NotificationProfile&) const = default;
};

struct NotificationsConfig {
    // Ordered by key in ascending byte order ("Zeta" before "alpha").
    std::map<std::string, NotificationProfile> profiles;
    bool operator==(const NotificationsConfig&) const = default;
};

// round(v × 100) / 100 in 32-bit float arithmetic, halves away from zero.
float round_volume(float volume);

// The volume reader: any number, narrowed to f32 and rounded.
template <class View>
record::ReadResult<float> deserialize_volume_rounded(const View& view) {
    auto value = record::ValueCodec<float>::read(view);
    if (!value)
        return value;
    return round_volume(*value);
}

// The volume writer: the f32 printed with two decimals (exact value,
// ties to even) and read back as a double, so 0.29f goes out as 0.29.
double serialize_volume_rounded(float volume);

struct VolumeCodec {
    template <class View>
    static record::ReadResult<float> read(const View& view) {
        return deserialize_volume_rounded(view);
    }
    static OrderedJson to_json(float volume) { return record::json_double(serialize_volume_rounded(volume)); }
    static std::string toml_text(float volume) { return record::toml_float(serialize_volume_rounded(volume)); }
    static std::string debug(float volume) { return shortest_number(volume, true); }
};

// Holds the lock of notifications.toml for a load-change-save sequence.
class NotificationsLock {
public:
    NotificationsLock();
    NotificationsLock(const NotificationsLock&) = delete;
    NotificationsLock& operator=(const NotificationsLock&) = delete;

private:
    PathLock lock_;
};

// Waits for the lock (first come, first served).
[[nodiscard]] NotificationsLock lock_notifications();

// A missing file gives the empty map. Errors: "Failed to read
// notifications.toml", "Failed to parse notifications.toml" (cause: detail).
Result<NotificationsConfig> load_notifications_config();

// Takes the lock for the one save. Error: "Failed to write notifications.toml".
Result<void> save_notifications_config(const NotificationsConfig& config);
// For a caller that already holds the lock.
Result<void> save_notifications_config(const NotificationsConfig& config, const NotificationsLock& held);

// The file's exact text.
std::string notifications_to_toml(const NotificationsConfig& config);

// The profiles as a JSON array in map order (get_notification_profiles).
OrderedJson profiles_to_json(const NotificationsConfig& config);

}  // namespace odb::config

namespace odb::record {

template <>
struct RecordTraits<config::NotificationProfile> {
    static constexpr std::string_view name = "NotificationProfile";
    static const auto& fields() {
        using T = config::NotificationProfile;
        static const auto list = std::tuple{required("name", &T::name),
                                            required("title", &T::title),
                                            required("message", &T::message),
                                            optional("sound_path", &T::sound_path),
                                            optional("image_path", &T::image_path),
                                            required("enabled", &T::enabled),
                                            defaulted<config::VolumeCodec>("volume", &T::volume, 1.0f),
                                            defaulted("muted", &T::muted, false)};
        return list;
    }
};

template <>
struct RecordTraits<config::NotificationsConfig> {
    static constexpr std::string_view name = "NotificationsConfig";
    static const auto& fields() {
        static const auto list = std::tuple{required("profiles", &config::NotificationsConfig::profiles)};
        return list;
    }
};

}  // namespace odb::record
