#pragma once

// Home Assistant MQTT discovery: one retained configuration per entity under
// "homeassistant", then the availability message "online".

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/notifications_config.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "ha/messages.h"
#include "platform/mqtt_client.h"

namespace odb::ha {

// An entity every device has: `key` names it in ids and topics (the command
// a button sends, the event a sensor reports); `name` and `icon` are what
// Home Assistant shows.
struct Entity {
    std::string_view key;
    std::string_view name;
    std::string_view icon;
};
// Published, and subscribed, in this order.
inline constexpr Entity kCommandButtons[] = {
    {"shutdown", "Shutdown", "mdi:power"},
    {"restart", "Restart", "mdi:restart"},
    {"lock", "Lock", "mdi:lock"},
    {"sleep", "Sleep", "mdi:sleep"},
    {"test_notify", "Test Notification", "mdi:bell-ring"},
};
inline constexpr Entity kEventSensors[] = {
    {"user_active", "User Active", "mdi:account-check"},
    {"user_idle", "User Idle", "mdi:account-clock"},
    {"screen_locked", "Screen Locked", "mdi:lock"},
    {"screen_unlocked", "Screen Unlocked", "mdi:lock-open"},
};

// One configuration: where it goes and what it says.
struct DiscoveryConfig {
    std::string topic;
    SortedJson payload;
};

SortedJson device_block(std::string_view host_name, std::string_view device_id);
SortedJson origin_block();

DiscoveryConfig connectivity_config(std::string_view host_name, std::string_view device_id);
DiscoveryConfig command_button_config(std::string_view host_name, std::string_view device_id,
                                      const Entity& button);
// The profile's topic_key() names it in ids and topics; the button shows its `title`.
DiscoveryConfig profile_button_config(std::string_view host_name, std::string_view device_id, std::string_view name,
                                      std::string_view title);
std::string profile_button_topic(std::string_view device_id, std::string_view name);

// The names of the profiles that hold their topic keys (topic, subscription
// and button). Of names with one key, a name that was made into the key
// holds it before one that merely reads like it (a copy of that key, such
// as "Door_Bell_" and its hash digits beside "Door Bell"), then the first in
// name order: the same profile at every start, whatever the names' order.
std::set<std::string> key_holders(const config::NotificationsConfig& profiles);
DiscoveryConfig event_sensor_config(std::string_view host_name, std::string_view device_id,
                                    const Entity& sensor);
DiscoveryConfig now_playing_config(std::string_view host_name, std::string_view device_id);

// Publishes every configuration (QoS 1, retained) and then "online" (QoS 0,
// retained) through the loop's owner, polling it between publishes. Events
// the polls meet that the session must still handle (incoming commands,
// connection errors and acknowledgements) are appended to `deferred`.
Result<void> publish_discovery(platform::mqtt::EventLoop& loop, const std::string& host_name,
                               const std::string& device_id, Sender<StatusUpdate> status,
                               std::vector<Result<platform::mqtt::Event>>& deferred);

// Every configuration publish_discovery() publishes, in its order and with
// the same bytes (profiles as notifications.toml has them now), queued at
// once through the loop's owner without polling: a reconnected session sends
// them as it polls, and then its state ("online" unless a shutdown is under
// way). A broker without persistence has forgotten the retained ones. The
// number of configurations, or the first refusal.
Result<std::size_t> queue_discovery(platform::mqtt::EventLoop& loop, const std::string& host_name,
                                    const std::string& device_id);

}  // namespace odb::ha
