#include "ha/profiles.h"

#include "core/log.h"
#include "core/record.h"
#include "ha/device.h"

namespace odb::ha {
namespace {

constexpr char kTarget[] = "app_lib";

// With the reader's reason and place: the page shows it, and the user mends the file by it.
std::string load_failure(const Error& error) {
    return fmt::format("Failed to load notification profiles: {}", error.full_text());
}
std::string save_failure(const Error& error) {
    return fmt::format("Failed to save notification profiles: {}", error.message());
}

bool settled(const PendingProfileSave& edit, std::chrono::milliseconds delay) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     edit.requested_at);
    return age >= delay;
}

Result<void> send(HaShared& shared, HaCommand message) { return shared.ha_commands->lock()->send(std::move(message)); }

}  // namespace

Result<std::string> get_notification_profiles() {
    auto config = config::load_notifications_config();
    if (!config)
        return fail(load_failure(config.error()));
    for (const auto& [name, profile] : config->profiles)
        log::debug(kTarget, "Profile '{}': sound_path = {}", name, record::debug_form(profile.sound_path));
    return config::profiles_to_json(*config).dump();
}

Result<void> create_notification_profile(HaShared& shared, config::NotificationProfile profile) {
    profile.volume = config::round_volume(profile.volume);
    std::string name = profile.name;
    {
        auto file = config::lock_notifications();
        auto config = config::load_notifications_config();
        if (!config)
            return fail(load_failure(config.error()));
        // A create never replaces: editing is what changes a stored profile.
        if (config->profiles.contains(name))
            return fail(fmt::format("A profile named \"{}\" already exists", name));
        // Topics and ids carry a profile by its key: a second profile of one
        // key would get no button of its own, and could take the other's.
        auto key = topic_key(name);
        for (const auto& [other, stored] : config->profiles)
            if (topic_key(other) == key)
                return fail(fmt::format("A profile named \"{}\" would share the Home Assistant button of the "
                                        "profile \"{}\" (both have the topic key {})",
                                        name, other, key));
        // An edit still waiting (of a profile deleted meanwhile) would
        // otherwise overwrite what is created now.
        shared.pending_profile_saves->lock()->erase(name);
        config->profiles[name] = profile;
        if (auto saved = config::save_notifications_config(*config, file); !saved)
            return fail(save_failure(saved.error()));
    }
    if (auto sent = send(shared, command::RegisterProfile{name}); !sent)
        return fail(fmt::format("Failed to register profile with MQTT: {}", sent.error().message()));
    return {};
}

void update_notification_profile(Runtime& runtime, HaShared& shared, config::NotificationProfile profile,
                                 std::chrono::milliseconds delay) {
    profile.volume = config::round_volume(profile.volume);
    std::string name = profile.name;
    shared.pending_profile_saves->lock()->insert_or_assign(
        name, PendingProfileSave{std::move(profile), std::chrono::steady_clock::now()});
    runtime.run_after(delay, [pending = shared.pending_profile_saves, commands = shared.ha_commands, name, delay] {
        save_profile_after_debounce(pending, name, delay, commands);
    });
}

void save_profile_after_debounce(const PendingSaves& pending, const std::string& name,
                                 std::chrono::milliseconds delay, const SharedHandle<Sender<HaCommand>>& commands) {
    {
        auto edits = pending->lock();
        auto it = edits->find(name);
        if (it == edits->end() || !settled(it->second, delay))
            return;  // saved already, or a newer edit's task will save it
    }
    bool title_changed = false;
    {
        // The file's lock before the edit is taken out: a delete or create that
        // runs meanwhile either comes first and drops the edit, or comes after
        // this save.
        auto file = config::lock_notifications();
        config::NotificationProfile profile;
        {
            auto edits = pending->lock();
            auto it = edits->find(name);
            if (it == edits->end() || !settled(it->second, delay))
                return;
            log::info(kTarget, "Saving profile after debounce: {}", record::debug_form(it->second.profile));
            profile = std::move(it->second.profile);
            edits->erase(it);
        }
        auto config = config::load_notifications_config();
        if (!config) {
            log::error(kTarget, "Failed to load notification profiles: {}", config.error().message());
            return;
        }
        auto stored = config->profiles.find(name);
        bool retitled = stored != config->profiles.end() && stored->second.title != profile.title;
        config->profiles[name] = std::move(profile);
        if (auto saved = config::save_notifications_config(*config, file); !saved) {
            log::error(kTarget, "Failed to save notification profiles: {}", saved.error().message());
            return;
        }
        title_changed = retitled;
    }
    // The button shows the title: Home Assistant learns the new one now, not
    // at the next start (the same configuration topic, ids and key).
    if (title_changed && commands)
        if (auto sent = commands->lock()->send(command::RegisterProfile{name}); !sent)
            log::error(kTarget, "Failed to register profile with MQTT: {}", sent.error().message());
}

void save_pending_profile_edits(const PendingSaves& pending) {
    // The same order of locks as the delayed save: the file's, then the edits'.
    auto file = config::lock_notifications();
    std::map<std::string, PendingProfileSave> edits;
    std::swap(edits, *pending->lock());
    if (edits.empty())
        return;
    auto config = config::load_notifications_config();
    if (!config) {
        log::error(kTarget, "Failed to load notification profiles: {}", config.error().message());
        return;
    }
    for (auto& [name, edit] : edits) {
        log::info(kTarget, "Saving profile after debounce: {}", record::debug_form(edit.profile));
        config->profiles[name] = std::move(edit.profile);
    }
    if (auto saved = config::save_notifications_config(*config, file); !saved)
        log::error(kTarget, "Failed to save notification profiles: {}", saved.error().message());
}

Result<void> delete_notification_profile(HaShared& shared, const std::string& name) {
    {
        auto file = config::lock_notifications();
        shared.pending_profile_saves->lock()->erase(name);
        auto config = config::load_notifications_config();
        if (!config)
            return fail(load_failure(config.error()));
        config->profiles.erase(name);
        if (auto saved = config::save_notifications_config(*config, file); !saved)
            return fail(save_failure(saved.error()));
    }
    if (auto sent = send(shared, command::UnregisterProfile{name}); !sent)
        return fail(fmt::format("Failed to unregister profile from MQTT: {}", sent.error().message()));
    return {};
}

}  // namespace odb::ha
