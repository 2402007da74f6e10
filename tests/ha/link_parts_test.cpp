// The pieces of the Home Assistant link that need no broker: device ids,
// time stamps, discovery payloads and the status forwarder.
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ha/command_loop.h"
#include "ha/device.h"
#include "ha/discovery.h"
#include "app/log_list.h"
#include "ha/status_forwarder.h"
#include "ha/subscriptions.h"
#include "ha/timestamp.h"

namespace odb::ha {
namespace {

// Home Assistant takes a discovery topic only when its node id and object id
// are all of these.
const std::regex kDiscoveryId("[a-zA-Z0-9_-]+");

// Each host name is lower-cased with to_lower_full, then every character outside [a-z0-9_-]
// becomes one underscore and "pc_" goes in front. For example, "Office PC 2" becomes "office pc
// 2", then "office_pc_2", then "pc_office_pc_2". A multi-byte character counts once: "ÄRGER ÖL"
// lower-cases to "ärger öl", and its ä, space and ö give three underscores in "pc__rger__l".
TEST(DeviceIdentity, TheDeviceIdIsTheLowerCaseHostNameWithEveryOtherCharacterAsUnderscore) {
    const std::pair<std::string, std::string> cases[] = {
        {"Office PC 2", "pc_office_pc_2"},
        {"My Desktop", "pc_my_desktop"},
        {"already_lower", "pc_already_lower"},
        {"build-box-7", "pc_build-box-7"},
        {"Büro", "pc_b_ro"},
        {"tab\there", "pc_tab_here"},
        {"ÄRGER ÖL", "pc__rger__l"},
        {"İSTANBUL", "pc_i_stanbul"},  // "i" and a combining dot above
        {"ΟΔΟΣ ΣΑ", "pc________"},
        {"Desk\xE2\x82PC", "pc_desk_pc"},  // a cut sequence is one character
        {"a/b+c#", "pc_a_b_c_"},
    };
    for (const auto& [host, id] : cases) {
        EXPECT_EQ(device_id_for(host), id) << host;
        // Each id must also pass the discovery pattern, so no host name can yield a topic that
        // Home Assistant rejects.
        EXPECT_TRUE(std::regex_match(device_id_for(host), kDiscoveryId)) << host;
    }
    EXPECT_EQ(command_topic(device_id_for("My Desktop"), "shutdown"), "pc_my_desktop/command/shutdown");
    // The lower-casing before it: the full mapping, whatever the locale.
    EXPECT_EQ(to_lower_full("İSTANBUL"), "i\u0307stanbul");
    // Both sigmas in "ΟΔΟΣ" lower-case alike except the one that ends the word.
    EXPECT_EQ(to_lower_full("ΟΔΟΣ ΣΑ"), "οδος σα");  // final sigma at the end of a word only
    EXPECT_EQ(to_lower_full("ÄRGER ÖL"), "ärger öl");
}

// A name that already matches the pattern stays as it is, case included. Any other name is
// sanitized like a device id, then gets "_" and the 8-digit lower-case hex FNV-1a hash of the
// original name appended. So "Door Bell" becomes "Door_Bell_" plus that hash, and the empty name
// becomes "_" plus the hash of "".
TEST(DeviceIdentity, AProfileNameOfTheDiscoveryFormIsItsOwnKeyAndAnyOtherGetsAHashedOne) {
    const std::pair<std::string, std::string> cases[] = {
        {"Door", "Door"},
        {"door_bell-2", "door_bell-2"},
        {"Door Bell", fmt::format("Door_Bell_{:08x}", fnv1a_32("Door Bell"))},
        {"café", fmt::format("caf__{:08x}", fnv1a_32("café"))},  // é is one character
        {"alerts/shutdown", fmt::format("alerts_shutdown_{:08x}", fnv1a_32("alerts/shutdown"))},
        {"", fmt::format("_{:08x}", fnv1a_32(""))},
    };
    for (const auto& [name, key] : cases) {
        EXPECT_EQ(topic_key(name), key) << name;
        EXPECT_TRUE(std::regex_match(topic_key(name), kDiscoveryId)) << name;
    }
    // FNV-1a 32-bit, as docs/home-assistant.md gives it.
    EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
    EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
    // Names that differ only where characters are replaced keep keys of their own.
    EXPECT_NE(topic_key("a b"), topic_key("a/b"));
    EXPECT_NE(topic_key("a b"), topic_key("a_b"));
    EXPECT_EQ(profile_command_topic("pc_x", "Door Bell"), "pc_x/command/notify_" + topic_key("Door Bell"));
}

TEST(DeviceIdentity, ProfileNamesWithWildcardsOrNulGetTopicsOfTheDiscoveryForm) {
    // The explicit length 3 keeps the NUL inside the string; a plain literal would end at it.
    for (std::string name : {std::string("a+b"), std::string("#1"), std::string("#"), std::string("a\0b", 3)}) {
        EXPECT_TRUE(std::regex_match(topic_key(name), kDiscoveryId)) << name;
        auto topic = profile_command_topic("pc_x", name);
        // The string_view with length 3 lets find_first_of search for NUL as well as the MQTT
        // wildcards + and #.
        EXPECT_EQ(topic.find_first_of(std::string_view("+#\0", 3)), std::string::npos) << topic;
    }
    // '+' and '#' both sanitize to '_', so only the hash keeps these keys apart.
    EXPECT_NE(topic_key("a+b"), topic_key("a#b"));
}

// Lookup is by the whole topic. A trailing slash, another device's prefix or a topic that was
// never added all give nullopt. A slash inside a command name, as in "notify_alerts/shutdown",
// never resolves to "shutdown".
TEST(DeviceIdentity, AMessagesCommandIsWhatItsExactTopicWasSubscribedFor) {
    Subscriptions subscriptions;
    subscriptions.add("pc_x/command/shutdown", "shutdown");
    subscriptions.add("pc_x/command/notify_alerts/shutdown", "notify_alerts/shutdown");
    EXPECT_EQ(subscriptions.command_of("pc_x/command/shutdown"), "shutdown");
    EXPECT_EQ(subscriptions.command_of("pc_x/command/notify_alerts/shutdown"), "notify_alerts/shutdown");
    for (const char* topic : {"pc_y/command/shutdown", "pc_x/command/shutdown/", "x/shutdown", "pc_x/command/lock"})
        EXPECT_EQ(subscriptions.command_of(topic), std::nullopt) << topic;
    EXPECT_TRUE(subscriptions.remove("pc_x/command/shutdown", "shutdown"));
    EXPECT_EQ(subscriptions.command_of("pc_x/command/shutdown"), std::nullopt);
}

// Two profile names with one topic key ("a b" and the literal name of its
// key): the second neither takes the first's topic over nor drops it.
TEST(DeviceIdentity, AFilterHeldForAnotherCommandIsRefusedAndLogged) {
    log::ScopedCapture capture;
    Subscriptions subscriptions;
    const std::string topic = profile_command_topic("pc_x", "a b");
    const std::string other = "notify_" + topic_key("a b");
    // topic_key("a b") matches the pattern, so it is its own key, and a profile with that literal
    // name lands on the very same topic.
    ASSERT_EQ(profile_command_topic("pc_x", topic_key("a b")), topic);
    EXPECT_TRUE(subscriptions.add(topic, "notify_a b"));
    // Adding the same topic with the same command returns true again, and list() below still holds
    // the topic only once.
    EXPECT_TRUE(subscriptions.add(topic, "notify_a b"));  // the same again is no conflict
    // A different command on a taken topic is refused, and the existing mapping stays.
    EXPECT_FALSE(subscriptions.add(topic, other));
    EXPECT_EQ(subscriptions.command_of(topic), "notify_a b");
    // Removal checks the command too, so the second profile cannot drop the first one's
    // subscription.
    EXPECT_FALSE(subscriptions.remove(topic, other));
    EXPECT_EQ(subscriptions.command_of(topic), "notify_a b");
    EXPECT_EQ(subscriptions.list(), std::vector<std::string>{topic});
    // Each refusal leaves one line under the ha_client target, in the order the calls were made.
    EXPECT_EQ(capture->texts("app_lib::ha_client"),
              (std::vector<std::string>{
                  fmt::format("Not subscribing to {} for {}: the topic already carries notify_a b", topic, other),
                  fmt::format("Not unsubscribing from {} for {}: the topic carries notify_a b", topic, other)}));
}

// The fraction is written in groups of three digits, using the fewest groups that stay exact: 120
// ms gives ".120", 1 µs gives ".000001", and zero gives no fraction at all. The offset is always
// written as "+00:00".
TEST(Timestamp, Rfc3339InUtcWithTheShortestExactFraction) {
    using namespace std::chrono;
    auto base = sys_days(year(2024) / 3 / 9) + hours(7) + minutes(5) + seconds(9);
    const std::pair<system_clock::duration, std::string> cases[] = {
        {nanoseconds(0), "2024-03-09T07:05:09+00:00"},
        {milliseconds(120), "2024-03-09T07:05:09.120+00:00"},
        {microseconds(1), "2024-03-09T07:05:09.000001+00:00"},
        {microseconds(123456), "2024-03-09T07:05:09.123456+00:00"},
    };
    for (const auto& [offset, text] : cases)
        EXPECT_EQ(rfc3339_utc(base + offset), text);
    // The system clock counts nanoseconds here; a lone one needs nine digits.
    if constexpr (std::ratio_less_equal_v<system_clock::period, std::nano>) {
        // Outside a template the discarded branch is still compiled, so duration_cast keeps it
        // valid on a clock coarser than nanoseconds.
        EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(nanoseconds(7))),
                  "2024-03-09T07:05:09.000000007+00:00");
    }
    // The keys come out sorted, device before timestamp before trigger, as in the discovery
    // payloads.
    EXPECT_EQ(trigger_document("pc_x", "user_idle", base),
              R"({"device":"pc_x","timestamp":"2024-03-09T07:05:09+00:00","trigger":"user_idle"})");
}

TEST(DiscoveryPayloads, KeysComeOutInAscendingOrderAndTheProfileButtonShowsItsTitle) {
    auto button = command_button_config("Office PC 2", "pc_office_pc_2", kCommandButtons[0]);
    auto text = to_compact_json(button.payload);
    // Sorted keys put command_topic first, and "device_class" comes right after the "device"
    // object ends.
    EXPECT_TRUE(text.starts_with(R"({"command_topic":"pc_office_pc_2/command/shutdown","device":{)")) << text;
    auto connectivity = to_compact_json(connectivity_config("Office PC 2", "pc_office_pc_2").payload);
    EXPECT_TRUE(connectivity.starts_with(R"({"device":{"identifiers":["pc_office_pc_2"],)")) << connectivity;
    EXPECT_NE(connectivity.find(R"(},"device_class":"connectivity",)"), std::string::npos);

    auto profile = profile_button_config("Office PC 2", "pc_office_pc_2", "Door", "Front door");
    EXPECT_EQ(profile.topic, "homeassistant/button/pc_office_pc_2/notify_Door/config");
    // The display name uses the profile's title, while the topics and ids use its key.
    EXPECT_EQ(profile.payload["name"], "Notify: Front door");
    EXPECT_EQ(profile.payload["command_topic"], "pc_office_pc_2/command/notify_Door");
    EXPECT_EQ(profile.payload["unique_id"], "pc_office_pc_2_notify_Door");
    EXPECT_EQ(profile.payload["object_id"], "pc_office_pc_2_notify_Door");

    // A name the topics cannot carry is named by its key there, and only there.
    auto key = topic_key("Door Bell");
    auto keyed = profile_button_config("Office PC 2", "pc_office_pc_2", "Door Bell", "Ring");
    EXPECT_EQ(keyed.topic, "homeassistant/button/pc_office_pc_2/notify_" + key + "/config");
    EXPECT_EQ(keyed.payload["name"], "Notify: Ring");
    EXPECT_EQ(keyed.payload["command_topic"], "pc_office_pc_2/command/notify_" + key);
    EXPECT_EQ(keyed.payload["unique_id"], "pc_office_pc_2_notify_" + key);
    EXPECT_EQ(keyed.payload["object_id"], "pc_office_pc_2_notify_" + key);
    EXPECT_EQ(profile_button_topic("pc_office_pc_2", "Door Bell"), keyed.topic);
}

// This class records every call to the emitter it hands out under a mutex, so the forwarder may
// emit from another thread while the test reads events().
class Emitted {
public:
    Emitter emitter(bool fail = false) {
        return [this, fail](std::string_view event, const std::string& payload) -> Result<void> {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, payload);
            // The event is recorded before the failure is returned, so failing and succeeding runs
            // should record the same list.
            if (fail)
                return odb::fail("no window");
            return {};
        };
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST(StatusForwarder, EachUpdateBecomesALogLineTheStatusAndItsEvent) {
    // The expectations below are the same for both passes: an emit that fails neither stops the
    // forwarding nor changes the log list or the status.
    for (bool failing_emit : {false, true}) {
        // Nine updates fit within the capacity of 100, so sending them all before the forwarder
        // runs never blocks.
        auto [sender, receiver] = make_channel<StatusUpdate>(100);
        auto logs = make_shared_handle<std::vector<std::string>>();
        auto connection = make_shared_handle<ConnectionStatus>();
        EXPECT_EQ(connection_status_json(connection->snapshot()), R"({"connected":false,"message":"Connecting..."})");
        for (StatusUpdate update : std::vector<StatusUpdate>{
                 status::Info{"Device ID: pc_x"}, status::Info{"Opening rtsp://admin:pw@cam/live"}, status::Info{""}, status::Success{"✓ Discovery messages sent!"},
                 status::Error{"No MQTT credentials configured!"}, status::Connected{},
                 status::Success{"Connected to Home Assistant!"}, status::Disconnected{},
                 status::NotConnected{"Not connected: Connection refused (os error 111)"}})
            ASSERT_TRUE(sender.send(std::move(update)));
        { auto gone = std::move(sender); }
        Emitted emitted;
        // Handles what is queued, then ends with the last sender.
        connection_status_forwarder(emitted.emitter(failing_emit), std::move(receiver), logs, connection);

        // The credentials before '@' in the URL are masked. Connected{} logs the same text as the
        // Success message after it, Disconnected{} logs a fixed text, and NotConnected logs its
        // own message.
        EXPECT_EQ(logs->snapshot(), (std::vector<std::string>{
                                        "Device ID: pc_x", "Opening rtsp://***@cam/live", "", "✓ Discovery messages sent!",
                                        "No MQTT credentials configured!", "Connected to Home Assistant!",
                                        "Connected to Home Assistant!", "Disconnected from Home Assistant",
                                        "Not connected: Connection refused (os error 111)"}));
        using Event = std::pair<std::string, std::string>;
        // Events differ from the log list. Success gains a "✓ " prefix even when it already has
        // one, and Error gains "❌ ". Connected, Disconnected and NotConnected emit only a
        // connection-status-changed event, with no log-message event.
        EXPECT_EQ(emitted.events(),
                  (std::vector<Event>{
                      {"log-message", R"("Device ID: pc_x")"},
                      {"log-message", R"("Opening rtsp://***@cam/live")"},
                      {"log-message", R"("")"},
                      {"log-message", R"("✓ ✓ Discovery messages sent!")"},
                      {"log-message", R"("❌ No MQTT credentials configured!")"},
                      {"connection-status-changed", R"({"connected":true,"message":"Connected to Home Assistant"})"},
                      {"log-message", R"("✓ Connected to Home Assistant!")"},
                      {"connection-status-changed",
                       R"({"connected":false,"message":"Disconnected from Home Assistant"})"},
                      {"connection-status-changed",
                       R"x({"connected":false,"message":"Not connected: Connection refused (os error 111)"})x"},
                  }));
        auto last = connection->snapshot();
        EXPECT_FALSE(last.connected);
        EXPECT_EQ(last.message, "Not connected: Connection refused (os error 111)");
    }
}

TEST(StatusForwarder, TheLogListKeepsTheNewestThousandLines) {
    auto [sender, receiver] = make_channel<StatusUpdate>(100);
    auto logs = make_shared_handle<std::vector<std::string>>();
    auto connection = make_shared_handle<ConnectionStatus>();
    Emitted emitted;
    std::jthread feeder([sender = std::move(sender)]() mutable {
        for (int i = 0; i < 2500; ++i)
            (void)sender.send(status::Info{fmt::format("line {}", i)});
    });
    // This call returns only once the feeder's sender is gone and the queue is empty.
    connection_status_forwarder(emitted.emitter(), std::move(receiver), logs, connection);
    auto kept = logs->snapshot();
    ASSERT_EQ(kept.size(), app::kKeptLogLines);
    EXPECT_EQ(kept.front(), "line 1500");
    EXPECT_EQ(kept.back(), "line 2499");
}

TEST(StatusForwarder, AStopEndsItWhileSendersRemain) {
    auto [sender, receiver] = make_channel<StatusUpdate>(100);
    auto logs = make_shared_handle<std::vector<std::string>>();
    auto connection = make_shared_handle<ConnectionStatus>();
    Emitted emitted;
    // The receiver is moved into the thread, so it ends with the forwarder. The stop token is the
    // only thing that can end it here, because the sender below stays alive.
    std::jthread forwarder([&, receiver = std::move(receiver)](std::stop_token stop) mutable {
        connection_status_forwarder(emitted.emitter(), std::move(receiver), logs, connection, stop);
    });
    ASSERT_TRUE(sender.send(status::Connected{}));
    // The Connected update may or may not be handled before the stop arrives; nothing below
    // depends on it.
    forwarder.request_stop();
    forwarder.join();
    // The receiver went with the forwarder.
    EXPECT_FALSE(sender.send(status::Info{"late"}));
}

}  // namespace
}  // namespace odb::ha
