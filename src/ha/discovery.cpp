/*
 * Builds the Home Assistant discovery payloads for one device and publishes them retained at QoS
 * 1: a connectivity sensor, the command buttons, one button per notification profile that holds
 * its topic key, the event sensors and a now-playing sensor. Every payload starts from
 * base_config, so all entities carry the same device block and Home Assistant groups them under
 * one device. publish_discovery sends them one at a time, polling the loop between publishes and
 * keeping every event the session still needs in `deferred`. queue_discovery queues the same list
 * at once without polling. Both read the notifications config when called.
 */
#include "ha/discovery.h"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "config/notifications_config.h"
#include "core/log.h"
#include "ha/device.h"
#include "ha/status_report.h"

namespace odb::ha {
namespace {

namespace mqtt = platform::mqtt;
using namespace std::chrono_literals;

// Each poll waits at most 50 ms, so drain costs at most 150 ms per publish and acknowledged_wait
// at most 250 ms.
constexpr auto kPollLimit = 50ms;
constexpr int kDrainPolls = 3;
constexpr int kAcknowledgedPolls = 5;

std::string device_name(std::string_view host_name) { return fmt::format("PC {}", host_name); }

// The part every payload shares: the device block that ties the entity to this device, the origin
// block, and QoS 1 for the entity's own topics.
SortedJson base_config(std::string_view host_name, std::string_view device_id) {
    SortedJson config;
    config["device"] = device_block(host_name, device_id);
    config["origin"] = origin_block();
    config["qos"] = 1;
    return config;
}

// What a poll met that is not discovery's own business.
void keep_for_session(Result<mqtt::Event> event, std::vector<Result<mqtt::Event>>& deferred) {
    // A failed event is always kept, because `event &&` is false for it. Publish and subscription
    // bookkeeping (PubAck, Sent, SubAck, UnsubAck) is dropped, and everything else, such as
    // incoming messages, is kept in arrival order.
    if (event && (std::holds_alternative<mqtt::PubAck>(*event) || std::holds_alternative<mqtt::Sent>(*event) ||
                  std::holds_alternative<mqtt::SubAck>(*event) || std::holds_alternative<mqtt::UnsubAck>(*event)))
        return;
    deferred.push_back(std::move(event));
}

// Ends at the broker's acknowledgement: the message has arrived then, and
// waiting out the polls after it would cost each of many profiles 50 ms or
// more (10 s of link-up for 200).
void drain(mqtt::EventLoop& loop, std::vector<Result<mqtt::Event>>& deferred) {
    // A poll that returns nothing still uses one of the three turns. Example: nothing, then a
    // PubAck, and drain returns after at most about 100 ms.
    for (int i = 0; i < kDrainPolls; ++i) {
        auto event = loop.poll_for(kPollLimit);
        if (!event)
            continue;
        // This is read before the move below hands the event away.
        bool acknowledged = *event && std::holds_alternative<mqtt::PubAck>(**event);
        keep_for_session(std::move(*event), deferred);
        if (acknowledged)
            return;
    }
}

// Up to five polls, reporting "Acknowledged" at the first PubAck. If none comes, it returns
// without a report after about 250 ms.
void acknowledged_wait(mqtt::EventLoop& loop, Sender<StatusUpdate>& status,
                       std::vector<Result<mqtt::Event>>& deferred) {
    for (int i = 0; i < kAcknowledgedPolls; ++i) {
        auto event = loop.poll_for(kPollLimit);
        if (!event)
            continue;
        if (*event && std::holds_alternative<mqtt::PubAck>(**event)) {
            report(status, status::Info{"✓ Acknowledged"});
            return;
        }
        keep_for_session(std::move(*event), deferred);
    }
}

// Retained, QoS 1, compact JSON of the sorted payload, so both publishing paths send the same
// bytes for the same config.
Result<void> publish_config(mqtt::EventLoop& loop, const DiscoveryConfig& config) {
    return loop.publish(config.topic, 1, true, to_compact_json(config.payload));
}

}  // namespace

// The one identifier, the device id, is what groups every entity of this device in Home Assistant.
SortedJson device_block(std::string_view host_name, std::string_view device_id) {
    SortedJson block;
    block["identifiers"] = SortedJson::array({std::string(device_id)});
    block["manufacturer"] = "Deskhand Works";
    block["model"] = "Desktop Computer";
    block["name"] = device_name(host_name);
    block["sw_version"] = "1.0.0";
    return block;
}

SortedJson origin_block() {
    SortedJson block;
    block["name"] = "Deskhand Agent";
    block["sw"] = "1.0.0";
    block["url"] = "https://github.com/deskhand-agent";
    return block;
}

// Example: device "pc_desk" gives unique and object id "pc_desk_status" and topic
// "homeassistant/binary_sensor/pc_desk/status/config". payload_on and payload_off match the
// "online" and "offline" messages sent on state_topic.
DiscoveryConfig connectivity_config(std::string_view host_name, std::string_view device_id) {
    auto payload = base_config(host_name, device_id);
    payload["device_class"] = "connectivity";
    payload["icon"] = "mdi:desktop-tower";
    payload["name"] = device_name(host_name);
    payload["object_id"] = fmt::format("{}_status", device_id);
    payload["payload_off"] = "offline";
    payload["payload_on"] = "online";
    payload["state_topic"] = state_topic(device_id);
    payload["unique_id"] = fmt::format("{}_status", device_id);
    return {fmt::format("homeassistant/binary_sensor/{}/status/config", device_id), std::move(payload)};
}

// button.key serves as id suffix, command topic segment and press payload: "lock" on "pc_desk"
// gives unique id "pc_desk_lock" and presses send "lock".
DiscoveryConfig command_button_config(std::string_view host_name, std::string_view device_id,
                                      const Entity& button) {
    auto payload = base_config(host_name, device_id);
    auto id = fmt::format("{}_{}", device_id, button.key);
    payload["command_topic"] = command_topic(device_id, button.key);
    payload["icon"] = button.icon;
    payload["name"] = button.name;
    payload["object_id"] = id;
    payload["payload_press"] = button.key;
    payload["unique_id"] = id;
    return {fmt::format("homeassistant/button/{}/{}/config", device_id, button.key), std::move(payload)};
}

// topic_key keeps the object id in discovery form. A name such as "Door Bell" becomes "Door_Bell_"
// plus eight hex hash digits, with "notify_" in front.
std::string profile_button_topic(std::string_view device_id, std::string_view name) {
    return fmt::format("homeassistant/button/{}/notify_{}/config", device_id, topic_key(name));
}

// At most one name can equal a given key literally. Example: "Door_Bell_<hash>" sorts before
// "Door~Bell" ('_' before '~'), so it is entered first. Then "Door~Bell", which was made into that
// key, replaces it. "Door Bell" sorts before its literal twin (space before '_'), so it is entered
// first and keeps the key.
std::set<std::string> key_holders(const config::NotificationsConfig& profiles) {
    std::map<std::string, std::string> holder_of;  // key -> name
    for (const auto& [name, profile] : profiles.profiles) {
        auto key = topic_key(name);
        auto [held, first] = holder_of.try_emplace(key, name);
        // Names come in name order: a later one wins only as a name made into the key.
        if (!first && held->second == key && name != key)
            held->second = name;
    }
    // Only the holders' names are returned. Callers check each profile against this set while
    // walking the profiles.
    std::set<std::string> names;
    for (auto& [key, name] : holder_of)
        names.insert(std::move(name));
    return names;
}

// The id "<device>_notify_<key>" matches the object id segment of profile_button_topic. Every
// press sends the fixed payload "trigger", so the command topic alone names the profile.
DiscoveryConfig profile_button_config(std::string_view host_name, std::string_view device_id, std::string_view name,
                                      std::string_view title) {
    auto payload = base_config(host_name, device_id);
    auto id = fmt::format("{}_notify_{}", device_id, topic_key(name));
    payload["command_topic"] = profile_command_topic(device_id, name);
    payload["entity_category"] = "config";
    payload["icon"] = "mdi:bell-ring";
    payload["name"] = fmt::format("Notify: {}", title);
    payload["object_id"] = id;
    payload["payload_press"] = "trigger";
    payload["unique_id"] = id;
    return {profile_button_topic(device_id, name), std::move(payload)};
}

// State topic "<device>/trigger/<key>". value_template takes the message's timestamp field, so the
// sensor shows when the event last happened.
DiscoveryConfig event_sensor_config(std::string_view host_name, std::string_view device_id,
                                    const Entity& sensor) {
    auto payload = base_config(host_name, device_id);
    auto id = fmt::format("{}_{}_event", device_id, sensor.key);
    payload["icon"] = sensor.icon;
    payload["name"] = fmt::format("{} Event", sensor.name);
    payload["object_id"] = id;
    payload["state_topic"] = fmt::format("{}/trigger/{}", device_id, sensor.key);
    payload["unique_id"] = id;
    payload["value_template"] = "{{ value_json.timestamp }}";
    return {fmt::format("homeassistant/sensor/{}/{}_event/config", device_id, sensor.key), std::move(payload)};
}

// One topic carries both: the state comes from the message's "state" field, and the attributes
// from the whole JSON object.
DiscoveryConfig now_playing_config(std::string_view host_name, std::string_view device_id) {
    auto payload = base_config(host_name, device_id);
    auto id = fmt::format("{}_now_playing", device_id);
    auto topic = fmt::format("{}/state/now_playing", device_id);
    payload["icon"] = "mdi:music";
    payload["json_attributes_template"] = "{{ value_json | tojson }}";
    payload["json_attributes_topic"] = topic;
    payload["name"] = "Now Playing";
    payload["object_id"] = id;
    payload["state_topic"] = topic;
    payload["unique_id"] = id;
    payload["value_template"] = "{{ value_json.state }}";
    return {fmt::format("homeassistant/sensor/{}/now_playing/config", device_id), std::move(payload)};
}

// Publishes in a fixed order: connectivity, buttons, profiles, event sensors, now playing, then
// "online". A refused publish returns at once and leaves the later ones unsent, except
// now_playing, whose refusal is only reported.
Result<void> publish_discovery(mqtt::EventLoop& loop, const std::string& host_name, const std::string& device_id,
                               Sender<StatusUpdate> status, std::vector<Result<mqtt::Event>>& deferred) {
    log::info(kLinkTarget, "Publishing MQTT discovery for device: {}", device_id);

    auto connectivity = connectivity_config(host_name, device_id);
    log::info(kLinkTarget, "Publishing to topic: {}", connectivity.topic);
    log::info(kLinkTarget, "Payload: {}", connectivity.payload.dump(2));
    // No drain follows this publish; the first poll happens after the first command button.
    if (auto published = publish_config(loop, connectivity); !published) {
        const auto& e = published.error().message();
        log::error(kLinkTarget, "❌ FAILED to publish binary_sensor: {}", e);
        report(status, status::Error{fmt::format("Failed to publish sensor: {}", e)});
        return fail(fmt::format("Failed to publish sensor discovery: {}", e));
    }
    log::info(kLinkTarget, "  ✓ Queued binary_sensor to {}", connectivity.topic);
    report(status, status::Info{fmt::format("Queued: {}", connectivity.topic)});

    for (const auto& button : kCommandButtons) {
        if (auto published = publish_config(loop, command_button_config(host_name, device_id, button)); !published) {
            const auto& e = published.error().message();
            log::error(kLinkTarget, "❌ FAILED to publish button {}: {}", button.key, e);
            report(status, status::Error{fmt::format("Failed to publish button {}: {}", button.key, e)});
            return fail(fmt::format("Failed to publish button discovery: {}", e));
        }
        log::info(kLinkTarget, "  ✓ Queued button: {}", button.key);
        report(status, status::Info{fmt::format("Queued button: {}", button.key)});
        // Polls between buttons so the loop's events do not wait behind the whole discovery.
        // Events the session needs go to `deferred`.
        drain(loop, deferred);
    }

    log::info(kLinkTarget, "Publishing notification profile buttons...");
    report(status, status::Info{"Publishing notification profiles..."});
    // A config that cannot be read does not stop discovery: the device simply gets no profile
    // buttons, and the sensors still follow.
    if (auto profiles = config::load_notifications_config(); !profiles) {
        // Said with the reader's reason and place, or the user would take the
        // file for empty while Home Assistant keeps buttons nothing serves.
        auto text = fmt::format("Failed to load notifications config: {}", profiles.error().full_text());
        log::error(kLinkTarget, "{}", text);
        report(status, status::Error{text});
        log::info(kLinkTarget, "  No notification profiles found");
        report(status, status::Info{"No notification profiles configured"});
    } else {
        // A profile that another holds its key for gets no button of its own.
        auto holders = key_holders(*profiles);
        // The binding `key` is the profile's name. profile_button_config turns it into the topic
        // key itself.
        for (const auto& [key, profile] : profiles->profiles) {
            if (!holders.contains(key))
                continue;
            auto config = profile_button_config(host_name, device_id, key, profile.title);
            if (auto published = publish_config(loop, config); !published) {
                const auto& e = published.error().message();
                log::error(kLinkTarget, "❌ FAILED to publish notification profile {}: {}", key, e);
                report(status, status::Error{fmt::format("Failed to publish notification {}: {}", key, e)});
                return fail(fmt::format("Failed to publish notification profile discovery: {}", e));
            }
            log::debug(kLinkTarget, "  ✓ Queued notification profile: {}", key);
            report(status, status::Info{fmt::format("Queued notification: {}", key)});
            drain(loop, deferred);
        }
    }

    for (const auto& sensor : kEventSensors) {
        if (auto published = publish_config(loop, event_sensor_config(host_name, device_id, sensor)); !published) {
            const auto& e = published.error().message();
            log::error(kLinkTarget, "❌ FAILED to publish sensor {}_event: {}", sensor.key, e);
            report(status, status::Error{fmt::format("Failed to publish sensor {}_event: {}", sensor.key, e)});
            return fail(fmt::format("Failed to publish event sensor discovery: {}", e));
        }
        log::info(kLinkTarget, "  ✓ Queued sensor: {}_event", sensor.key);
        report(status, status::Info{fmt::format("Queued sensor: {}_event", sensor.key)});
        // Event sensors wait for their acknowledgement, up to 250 ms each, instead of draining.
        acknowledged_wait(loop, status, deferred);
    }

    if (auto published = publish_config(loop, now_playing_config(host_name, device_id)); !published) {
        const auto& e = published.error().message();
        log::error(kLinkTarget, "❌ FAILED to publish now_playing sensor: {}", e);
        report(status, status::Error{fmt::format("Failed to publish now_playing sensor: {}", e)});
    } else {
        log::info(kLinkTarget, "  ✓ Queued sensor: now_playing");
        report(status, status::Info{"Queued sensor: now_playing"});
    }
    // This runs whether or not the now_playing publish was accepted.
    acknowledged_wait(loop, status, deferred);

    // QoS 0 and retained, matching the connectivity sensor's payload_on. It is sent only after
    // every configuration has been queued.
    if (auto published = loop.publish(state_topic(device_id), 0, true, "online"); !published)
        return fail("Failed to publish online status", published.error());
    log::info(kLinkTarget, "✓ All discovery messages published successfully!");
    log::info(kLinkTarget, "Device '{}' should now appear in Home Assistant", host_name);
    return {};
}

// Builds the whole list first, then queues it, with no polls and no status reports. An unreadable
// config silently drops the profile buttons, and "online" is not part of it. Example: 1 + 5
// buttons + 3 holding profiles + 4 sensors + 1 gives 14.
Result<std::size_t> queue_discovery(mqtt::EventLoop& loop, const std::string& host_name,
                                    const std::string& device_id) {
    std::vector<DiscoveryConfig> configs;
    configs.push_back(connectivity_config(host_name, device_id));
    for (const auto& button : kCommandButtons)
        configs.push_back(command_button_config(host_name, device_id, button));
    if (auto profiles = config::load_notifications_config()) {
        auto holders = key_holders(*profiles);
        for (const auto& [key, profile] : profiles->profiles)
            if (holders.contains(key))
                configs.push_back(profile_button_config(host_name, device_id, key, profile.title));
    }
    for (const auto& sensor : kEventSensors)
        configs.push_back(event_sensor_config(host_name, device_id, sensor));
    configs.push_back(now_playing_config(host_name, device_id));
    for (const auto& config : configs)
        if (auto published = publish_config(loop, config); !published)
            return fail(fmt::format("Failed to publish {}: {}", config.topic, published.error().message()));
    return configs.size();
}

}  // namespace odb::ha
