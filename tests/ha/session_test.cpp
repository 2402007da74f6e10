// The MQTT session, discovery and the command loop against a real mosquitto
// broker, with a second client that reads what the program publishes and
// presses its buttons. Toasts, sounds and power actions are recorded by
// stand-ins; nothing here starts a power command.
#include "ha/session.h"
#include "ha/link_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/notifications_config.h"
#include "core/file_descriptor.h"
#include "core/log.h"
#include "app/log_list.h"
#include "ha/device.h"
#include "ha/status_forwarder.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::ha {
namespace {

using namespace std::chrono_literals;
using odb::testing::MosquittoBroker;
using odb::testing::MqttPeer;
using odb::testing::retained_message;
using odb::testing::wait_until;
using odb::testing::write_file;

// Log target of the session's own messages; other targets are named where a check needs them.
constexpr char kTarget[] = "app_lib::ha_client";
// Host name given to the session; kId is the device id the checks expect from it, as "Büro" later
// gives "pc_b_ro".
constexpr char kHost[] = "Office PC 2";
constexpr char kId[] = "pc_office_pc_2";

// The message "Message of <name>" makes recorded toasts and sounds show which profile was used.
config::NotificationProfile profile(const std::string& name, const std::string& title, bool enabled = true) {
    config::NotificationProfile p;
    p.name = name;
    p.title = title;
    p.message = "Message of " + name;
    p.enabled = enabled;
    return p;
}

// Replaces notifications.toml with exactly these profiles, keyed by name.
void save_profiles(const std::vector<config::NotificationProfile>& profiles) {
    config::NotificationsConfig config;
    for (const auto& p : profiles)
        config.profiles[p.name] = p;
    ASSERT_TRUE(config::save_notifications_config(config));
}

// What the session asked of toasts, sounds, actions and the interface.
class Recorder {
public:
    LinkActions actions() {
        LinkActions actions;
        actions.show_toast = [this](const Notification& n, std::function<void()> when_opened) -> Result<void> {
            add(fmt::format("toast {} | {} | {}", n.title, n.message, n.image_path.value_or("-")));
            // when_opened runs before the failure check, so it runs even when the toast then
            // fails.
            when_opened();
            if (fail_toasts_)
                return fail("no display");
            return {};
        };
        // Records title, sound path or "-", volume, mute flag and message.
        actions.play_sound = [this](const Notification& n) {
            add(fmt::format("sound {} | {} | {} | {} | {}", n.title, n.sound_path.value_or("-"), n.volume, n.muted,
                            n.message));
        };
        // Only records; nothing runs, and the result reports the action as started.
        actions.execute_action = [this](std::string_view action) -> Result<ActionStarted> {
            add(fmt::format("action {}", action));
            return ActionStarted{};
        };
        return actions;
    }
    Emitter emitter() {
        // Records each event with its payload as "emit <event> <payload>".
        return [this](std::string_view event, const std::string& payload) -> Result<void> {
            add(fmt::format("emit {} {}", event, payload));
            return {};
        };
    }
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // A copy taken under the lock, so callers read it while session threads add more.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    bool has(const std::string& entry) {
        auto all = entries();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    // Polls up to 10 s for this exact entry.
    bool wait_for(const std::string& entry) {
        return wait_until([&] { return has(entry); }, 10s);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    void fail_toasts() { fail_toasts_ = true; }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
    // Atomic: the toast callback reads it on a session thread while the test sets it.
    std::atomic<bool> fail_toasts_ = false;
};

class SessionTest : public odb::testing::TempHomeTest {
protected:
    // Keeps log lines off the console; the capture still records them.
    SessionTest() { log::set_console_output(false); }
    // Stops running services when a test ends, also after a failed assertion.
    ~SessionTest() override { stop(); }

    // Loopback broker at the given port, no credentials.
    config::Config config_for(int port) {
        config::Config config;
        config.mqtt.broker = "127.0.0.1";
        config.mqtt.port = static_cast<std::uint16_t>(port);
        return config;
    }

    // Starts the link's services as start-up does.
    void start(const config::Config& config) {
        // Both channels hold 100 items; the command sender stays in commands_ and the rest go to
        // the services.
        auto [ha_sender, ha_receiver] = make_channel<HaCommand>(100);
        auto [status_sender, status_receiver] = make_channel<StatusUpdate>(100);
        commands_.emplace(std::move(ha_sender));
        // Shared by the services; its callbacks reach the recorder and the fixture's host name.
        auto context = std::make_shared<LinkContext>();
        context->emit = recorder_.emitter();
        context->actions = recorder_.actions();
        context->host_name = [this]() -> Result<std::string> { return host_name_; };
        // Short timings, so retry tests see several attempts within their waits; the status lines
        // later show 0.05 s from backoff_first and then 0.1 s.
        context->timings.retry_pause = 50ms;
        context->timings.backoff_first = 50ms;
        context->timings.backoff_longest = 200ms;
        context->timings.error_pause = 100ms;
        context->timings.connect_timeout = 1s;
        services_ = std::make_unique<app::ServiceRegistry>();
        // Gives the services the receivers and the status sender; logs_ and connection_ carry what
        // they report.
        ASSERT_TRUE(start_link_services(*services_, context, config,
                                        {std::move(ha_receiver), std::move(status_sender), std::move(status_receiver)},
                                        logs_, connection_));
        // Three services, in this order: forwarder, session, command loop.
        EXPECT_EQ(services_->names(),
                  (std::vector<std::string>{kForwarderService, kSessionService, kCommandLoopService}));
    }

    // True once the announcement's last status line appears, within 15 s.
    bool start_and_announce(const config::Config& config) {
        start(config);
        return wait_for_line("Device should now appear in Home Assistant!");
    }

    // As the program's ending does.
    void stop() {
        // Each stop has a 3 s bound.
        if (services_)
            services_->stop_all(3s);
        // Reset, so a second stop, such as the destructor's, does nothing.
        services_.reset();
    }
    // The session's own end, after its command loop or its last attempt.
    bool wait_for_session_end() {
        // Either a clean end under kTarget or the error report under app_lib counts as the end.
        return wait_until([&] {
            for (const auto& record : capture_->records())
                if ((record.target == kTarget && record.text == "MQTT client shutdown complete") ||
                    (record.target == "app_lib" && record.text.starts_with("MQTT client error: ")))
                    return true;
            return false;
        }, 10s);
    }

    // Exact match against the status lines the services keep in logs_.
    bool has_line(const std::string& line) {
        auto lines = logs_->snapshot();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 15s) {
        return wait_until([&] { return has_line(line); }, timeout);
    }
    bool wait_for_log(log::Level level, const std::string& text) {
        return wait_until([&] { return capture_->contains(level, kTarget, text); }, 10s);
    }
    // The status lines, without the acknowledgements whose timing is the broker's.
    std::vector<std::string> lines() {
        // The acknowledgement line is erased wherever it is, since its count and place depend on
        // the broker's timing.
        auto all = logs_->snapshot();
        std::erase(all, "✓ Acknowledged");
        return all;
    }
    // Sends through the kept sender; fails once the command loop's receiver is gone.
    Result<void> send(HaCommand command) { return commands_->send(std::move(command)); }

    log::ScopedCapture capture_;
    Recorder recorder_;
    std::string host_name_ = kHost;
    // Status lines for the interface, shared with the services; one test replaces it per turn.
    SharedHandle<std::vector<std::string>> logs_ = make_shared_handle<std::vector<std::string>>();
    // Connected flag and message, written by the services and read through snapshots.
    SharedHandle<ConnectionStatus> connection_ = make_shared_handle<ConnectionStatus>();
    // Optional, so start can set it and tests keep it between calls.
    std::optional<Sender<HaCommand>> commands_;
    std::unique_ptr<app::ServiceRegistry> services_;
};

// Lines of a file in the ODB_HA_FIXTURES folder, skipping empty ones; a missing file gives an
// empty list.
std::vector<std::string> fixture_lines(const std::string& name) {
    std::ifstream file(std::string(ODB_HA_FIXTURES) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

TEST_F(SessionTest, AnnouncesTheDeviceWithTheExactRetainedConfigurationsAndOnline) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    // An ordinary profile, a disabled one, and one whose name holds '+', which cannot stand in a
    // topic.
    save_profiles({profile("Door", "Front door"), profile("alarm", "Alarm", false), profile("bad+name", "Bad")});
    ASSERT_TRUE(start_and_announce(config_for(broker.port()))) << ::testing::PrintToString(lines());

    MqttPeer peer(broker.port());
    // Subscribed after the announcement, so everything received here is a retained copy from the
    // broker.
    ASSERT_TRUE(peer.subscribe("homeassistant/#"));
    ASSERT_TRUE(peer.subscribe(std::string(kId) + "/state"));
    auto expected = fixture_lines("discovery_office_pc_2.txt");
    // Fourteen retained configurations; with the online state, fifteen messages are awaited.
    ASSERT_EQ(expected.size(), 14u);
    ASSERT_TRUE(peer.wait_for([&](const auto& messages) { return messages.size() >= expected.size() + 1; }));
    std::vector<std::string> retained;
    for (const auto& message : peer.messages()) {
        // Every message, state included, must come with the retained flag.
        EXPECT_TRUE(message.retain) << message.topic;
        if (message.topic == std::string(kId) + "/state") {
            EXPECT_EQ(message.payload, "online");
        } else {
            retained.push_back(message.topic + " " + message.payload);
        }
    }
    // Both sides sorted: only the set counts, not the order of arrival.
    std::sort(retained.begin(), retained.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(retained, expected);

    auto status = connection_->snapshot();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.message, "Connected to Home Assistant");
    auto port = std::to_string(broker.port());
    // The whole status list must match in order, with "Connected to Home Assistant!" expected
    // twice.
    std::vector<std::string> announced = {
        "Device ID: pc_office_pc_2",
        "Connecting to 127.0.0.1:" + port + "...",
        "No MQTT credentials configured!",
        "Waiting for MQTT broker response...",
        "Connected to Home Assistant!",
        "Connected to Home Assistant!",
        "Subscribing to command topics...",
        "Subscribed to command topics",
        "Publishing autodiscovery...",
        "Queued: homeassistant/binary_sensor/pc_office_pc_2/status/config",
        "Queued button: shutdown",
        "Queued button: restart",
        "Queued button: lock",
        "Queued button: sleep",
        "Queued button: test_notify",
        "Publishing notification profiles...",
        "Queued notification: Door",
        "Queued notification: alarm",
        "Queued notification: bad+name",
        "Queued sensor: user_active_event",
        "Queued sensor: user_idle_event",
        "Queued sensor: screen_locked_event",
        "Queued sensor: screen_unlocked_event",
        "Queued sensor: now_playing",
        "✓ Discovery messages sent!",
        "Device should now appear in Home Assistant!",
    };
    EXPECT_EQ(lines(), announced);

    auto subscribed = capture_->texts(kTarget);
    // Keeps only the per-topic subscription lines.
    std::erase_if(subscribed, [](const std::string& text) { return !text.starts_with("  Subscribed"); });
    // Five button topics, then the three profiles: disabled alarm is still subscribed, and
    // bad+name gets a keyed topic instead of its name.
    EXPECT_EQ(subscribed, (std::vector<std::string>{
                              "  Subscribed to: pc_office_pc_2/command/shutdown",
                              "  Subscribed to: pc_office_pc_2/command/restart",
                              "  Subscribed to: pc_office_pc_2/command/lock",
                              "  Subscribed to: pc_office_pc_2/command/sleep",
                              "  Subscribed to: pc_office_pc_2/command/test_notify",
                              "  Subscribed to notification: pc_office_pc_2/command/notify_Door",
                              "  Subscribed to notification: pc_office_pc_2/command/notify_alarm",
                              "  Subscribed to notification: pc_office_pc_2/command/notify_bad_name_6e81f682",
                          }));
    // The device name is "PC " followed by the host name.
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Device ready! PC Office PC 2"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Device ID: pc_office_pc_2"));
}

TEST_F(SessionTest, EachIncomingCommandKindIsDispatched) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    auto door = profile("Door", "Front door");
    door.sound_path = "/sounds/bell.wav";
    door.image_path = "/images/door.png";
    // Door carries a sound, an image and volume 0.8, so every field shows in the recorded entries.
    door.volume = 0.8f;
    // A profile's name never decides the command: one with "/" shows itself.
    save_profiles({door, profile("alarm", "Alarm", false), profile("via/notify", "Via notify"),
                   profile("via/shutdown", "Via shutdown")});
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.connected());
    auto topic = [](const std::string& command) { return std::string(kId) + "/command/" + command; };
    // A profile's command topic, built from its topic key.
    auto keyed = [&](const std::string& name) { return topic("notify_" + topic_key(name)); };

    struct Case {
        std::string topic;
        std::string payload;
        std::vector<std::string> recorded;  // in this order
        std::string last_line;
        std::string shown_payload = {};  // when it is not the payload itself
    };
    // Cases run in order on one connection: a profile, payloads naming another profile or an
    // action, a disabled profile, the test button, two actions, and payloads that are not valid
    // UTF-8.
    const Case cases[] = {
        {topic("notify_Door"), "trigger",
         {"toast Front door | Message of Door | /images/door.png",
          "sound Front door | /sounds/bell.wav | 0.8 | false | Message of Door"},
         "Showing notification: Front door - Message of Door"},
        {keyed("via/notify"), " \t Door\n", {"toast Via notify | Message of via/notify | -",
          "sound Via notify | - | 1 | false | Message of via/notify"},
         "Showing notification: Via notify - Message of via/notify"},
        {keyed("via/shutdown"), "shutdown", {"toast Via shutdown | Message of via/shutdown | -",
          "sound Via shutdown | - | 1 | false | Message of via/shutdown"},
         "Showing notification: Via shutdown - Message of via/shutdown"},
        {topic("notify_alarm"), "trigger", {}, "Notification profile 'alarm' is disabled"},
        {topic("test_notify"), "test_notify",
         {"toast Test Notification | This is a test notification from Home Assistant! | -",
          "sound Test Notification | - | 1 | false | This is a test notification from Home Assistant!"},
         "Showing test notification"},
        {topic("shutdown"), "shutdown", {R"(emit show-countdown {"action":"shutdown","duration":10})"}, ""},
        {topic("lock"), "lock", {R"(emit show-countdown {"action":"lock","duration":10})"}, ""},
        {topic("notify_alarm"), "\xff", {}, "Notification profile 'alarm' is disabled", "\uFFFD"},
        // One replacement character for a cut sequence; a NUL stays a NUL.
        {topic("notify_alarm"), std::string("a\xE2\x82" "b\0c", 6), {},
         "Notification profile 'alarm' is disabled", std::string("a\uFFFD" "b\0c", 7)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.topic);
        // Cleared so each comparison sees only this case's entries.
        recorder_.clear();
        // The status line shows the payload as received, or the cleaned form in shown_payload; for
        // example "\xff" shows as one replacement character.
        auto received = fmt::format("Received command on {}: {}", test.topic,
                                    test.shown_payload.empty() ? test.payload : test.shown_payload);
        // Index before this publish; line_since searches only from there.
        auto before = logs_->snapshot().size();
        ASSERT_TRUE(peer.publish(test.topic, test.payload));
        ASSERT_TRUE(wait_for_line(received));
        // Two cases may end on the same line: only one after `before` counts.
        auto line_since = [&](const std::string& line) {
            auto snapshot = logs_->snapshot();
            auto received_at =
                std::find(snapshot.begin() + static_cast<std::ptrdiff_t>(before), snapshot.end(), received);
            return received_at != snapshot.end() && std::find(received_at, snapshot.end(), line) != snapshot.end();
        };
        if (!test.last_line.empty()) {
            ASSERT_TRUE(wait_until([&] { return line_since(test.last_line); }, 15s));
        }
        if (!test.recorded.empty()) {
            // Waits for the last expected entry, then compares the whole list in order.
            ASSERT_TRUE(recorder_.wait_for(test.recorded.back()));
        }
        auto recorded = recorder_.entries();
        // log-message events mirror status lines, and their number varies, so they are left out.
        std::erase_if(recorded, [](const std::string& e) { return e.starts_with("emit log-message"); });
        EXPECT_EQ(recorded, test.recorded);
        // Lines of the case before may still trickle in after `before`; the
        // case's own "Received" line is there all the same.
        EXPECT_TRUE(line_since(received));
    }
    // The detailed line names the profile and every field it used.
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget,
                                   "Showing notification 'Door': Front door - Message of Door (sound: "
                                   "/sounds/bell.wav, image: Some(\"/images/door.png\"), volume: 0.8, muted: false)"));
    // The shutdown request is logged and then shown as a countdown.
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Received system action request: shutdown"));
    EXPECT_TRUE(wait_for_line("System action requested: shutdown"));
    // The countdown asks first: nothing ran.
    EXPECT_FALSE(recorder_.has("action shutdown"));
    // Only the real shutdown topic asked for it.
    auto requests = logs_->snapshot();
    // Exactly one request: the via/shutdown profile's payload added none.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "System action requested: shutdown"), 1);

    // The profile is looked up when pressed, by its exact name.
    save_profiles({profile("door", "Lower case")});
    // Profiles are read at each press: Door is gone now, and lower-case door does not match it.
    ASSERT_TRUE(peer.publish(topic("notify_Door"), "trigger"));
    ASSERT_TRUE(wait_for_line("Notification profile 'Door' not found"));
    EXPECT_TRUE(capture_->contains(log::Level::warn, kTarget, "Notification profile 'Door' not found"));

    // A toast that cannot be opened does not stop the sound.
    recorder_.clear();
    // From here every toast records and then fails.
    recorder_.fail_toasts();
    ASSERT_TRUE(peer.publish(topic("test_notify"), "x"));
    // The sound still plays although the toast failed.
    ASSERT_TRUE(recorder_.wait_for("sound Test Notification | - | 1 | false | This is a test notification from Home Assistant!"));
    EXPECT_TRUE(wait_for_log(log::Level::error, "Failed to show toast: no display"));
}

TEST_F(SessionTest, RetainedCommandsAndDisallowedActionsAreRefused) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    {
        // A separate client publishes a retained shutdown before the session exists, so the
        // session receives it as retained on subscribing.
        MqttPeer early(broker.port(), "early-peer");
        ASSERT_TRUE(early.publish(std::string(kId) + "/command/shutdown", "shutdown", true));
    }
    // Shutdown and sleep are switched off in the settings the session reads.
    write_file("config.toml", "[actions]\nallow_shutdown = false\nallow_sleep = false\n");
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    // The retained command is only logged, never acted on.
    ASSERT_TRUE(wait_for_log(log::Level::info,
                             "Ignoring retained message on pc_office_pc_2/command/shutdown: commands are taken "
                             "from live messages only"));

    MqttPeer peer(broker.port());
    // Live requests for disallowed actions are refused before any countdown, with a warning and a
    // status line each.
    for (const std::string action : {"shutdown", "sleep"}) {
        ASSERT_TRUE(peer.publish(std::string(kId) + "/command/" + action, action));
        auto refusal = fmt::format("System action '{}' is not allowed by the settings", action);
        ASSERT_TRUE(wait_for_line(refusal));
        EXPECT_TRUE(capture_->contains(log::Level::warn, kTarget, refusal));
    }
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/restart", "restart"));
    // restart is allowed, so it reaches the countdown.
    ASSERT_TRUE(recorder_.wait_for(R"(emit show-countdown {"action":"restart","duration":10})"));

    // A broken settings file refuses the action with its load error instead of allowing it.
    write_file("config.toml", "[actions\nbroken");
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/restart", "restart"));
    ASSERT_TRUE(wait_for_line("System action 'restart' refused: Failed to load config: Failed to parse config.toml"));
    auto countdowns = recorder_.entries();
    std::erase_if(countdowns, [](const std::string& e) { return !e.starts_with("emit show-countdown"); });
    // Only the first restart ever reached the countdown.
    EXPECT_EQ(countdowns, std::vector<std::string>{R"(emit show-countdown {"action":"restart","duration":10})"});
}

TEST_F(SessionTest, TheCommandLoopPublishesRegistersShowsAndEndsAfterAShutdown) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    MqttPeer peer(broker.port());
    // Everything under the device id, and every button configuration.
    ASSERT_TRUE(peer.subscribe(std::string(kId) + "/#"));
    ASSERT_TRUE(peer.subscribe("homeassistant/button/+/+/config"));
    // Sent before the connection: waits, then is shown after the announcement.
    start(config_for(broker.port()));
    // Title, message, no sound, an image, volume 0.5, muted: it waits in the channel until the
    // loop runs and is then shown.
    ASSERT_TRUE(send(command::ShowNotification{{"Early", "Before the link", std::nullopt, "/i.png", 0.5f, true}}));
    ASSERT_TRUE(recorder_.wait_for("sound Early | - | 0.5 | true | Before the link"));
    EXPECT_TRUE(recorder_.has("toast Early | Before the link | /i.png"));
    EXPECT_TRUE(wait_for_line("Device should now appear in Home Assistant!"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "GUI requested notification: Early - Before the link"));

    ASSERT_TRUE(send(command::Trigger{"user_idle"}));
    // Triggers go out live, not retained, as JSON with the device id, a timestamp at offset +00:00
    // and the trigger name.
    auto trigger = peer.wait_for_message(std::string(kId) + "/trigger/user_idle");
    ASSERT_TRUE(trigger);
    EXPECT_FALSE(trigger->retain);
    EXPECT_TRUE(trigger->payload.starts_with(R"({"device":"pc_office_pc_2","timestamp":")")) << trigger->payload;
    EXPECT_TRUE(trigger->payload.ends_with(R"(+00:00","trigger":"user_idle"})")) << trigger->payload;

    std::string now_playing = R"({"artist":"A","source":"acoustid","state":"playing","track":"T"})";
    // State is published retained: a client that connects later still reads it.
    ASSERT_TRUE(send(command::PublishState{"now_playing", now_playing}));
    auto state = peer.wait_for_message(std::string(kId) + "/state/now_playing");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->payload, now_playing);
    auto kept = retained_message(broker.port(), std::string(kId) + "/state/now_playing");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, now_playing);

    // A profile created while running: subscribed and announced under its title.
    save_profiles({profile("Kettle", "Tea is ready")});
    // The profile must already be in the file; its button takes the title.
    ASSERT_TRUE(send(command::RegisterProfile{"Kettle"}));
    auto button = peer.wait_for_message("homeassistant/button/pc_office_pc_2/notify_Kettle/config");
    ASSERT_TRUE(button);
    EXPECT_TRUE(retained_message(broker.port(), "homeassistant/button/pc_office_pc_2/notify_Kettle/config"));
    EXPECT_NE(button->payload.find(R"("name":"Notify: Tea is ready")"), std::string::npos);
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/notify_Kettle", "trigger"));
    // The new topic is subscribed: a press shows the profile.
    ASSERT_TRUE(recorder_.wait_for("toast Tea is ready | Message of Kettle | -"));

    // Unknown to notifications.toml: subscribed, no button.
    ASSERT_TRUE(send(command::RegisterProfile{"Ghost"}));
    // Ghost is not in the file: subscribed, but no button published.
    ASSERT_TRUE(send(command::UnregisterProfile{"Kettle"}));
    ASSERT_TRUE(peer.wait_for_message("homeassistant/button/pc_office_pc_2/notify_Kettle/config", 2));
    // The second message on Kettle's topic is the empty payload that removes its button.
    EXPECT_EQ(peer.messages_on("homeassistant/button/pc_office_pc_2/notify_Kettle/config")[1].payload, "");
    EXPECT_TRUE(peer.messages_on("homeassistant/button/pc_office_pc_2/notify_Ghost/config").empty());
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "  Subscribed to: pc_office_pc_2/command/notify_Ghost"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "  Unsubscribed from: pc_office_pc_2/command/notify_Kettle"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "  ✓ Removed discovery for notification: Kettle"));

    // Lock and sleep run and the loop goes on; a shutdown ends it.
    ASSERT_TRUE(send(command::Lock{}));
    ASSERT_TRUE(send(command::Sleep{}));
    ASSERT_TRUE(send(command::Shutdown{}));
    // Lock and sleep returned to the loop; the shutdown ended it.
    ASSERT_TRUE(wait_for_session_end());
    auto entries = recorder_.entries();
    std::erase_if(entries, [](const std::string& e) { return !e.starts_with("action"); });
    // All three were recorded, in send order.
    EXPECT_EQ(entries, (std::vector<std::string>{"action lock", "action sleep", "action shutdown"}));
    // The second state message: online first, then offline.
    auto offline = peer.wait_for_message(std::string(kId) + "/state", 2);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->payload, "offline");
    auto kept_offline = retained_message(broker.port(), std::string(kId) + "/state");
    ASSERT_TRUE(kept_offline);
    EXPECT_EQ(kept_offline->payload, "offline");
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Shutdown signal received, stopping MQTT event loop"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "MQTT client shutdown complete"));
    // The power-off was only recorded here, so the program runs on: its status says the link is closed.
    EXPECT_TRUE(wait_until([&] {
        // A power-off that did not happen leaves the link closed, and the status says why.
        return connection_->snapshot().message ==
               "Disconnected from Home Assistant: the link was closed for a shutdown or restart";
    }, 10s));
    EXPECT_FALSE(connection_->snapshot().connected);
    // A link closed for a shutdown raises no mqtt-error event.
    for (const auto& e : recorder_.entries())
        EXPECT_FALSE(e.starts_with("emit mqtt-error")) << e;
    // The command loop has ended, so its channel refuses new commands.
    auto later = send(command::Trigger{"user_active"});
    EXPECT_FALSE(later);
}

TEST_F(SessionTest, ABrokerRestartKeepsEveryCommandArrivingAndTheStatusTrue) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    save_profiles({profile("Door", "Front door")});
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    save_profiles({profile("Door", "Front door"), profile("Later", "Added later")});
    // Registration changes made while linked must survive the reconnection.
    ASSERT_TRUE(send(command::RegisterProfile{"Later"}));
    ASSERT_TRUE(send(command::UnregisterProfile{"Door"}));
    ASSERT_TRUE(wait_for_log(log::Level::info, "  Unsubscribed from: pc_office_pc_2/command/notify_Door"));

    // Stopping the broker drops the link; the status turns to disconnected.
    broker.stop();
    ASSERT_TRUE(wait_until([&] { return !connection_->snapshot().connected; }, 10s));
    EXPECT_EQ(connection_->snapshot().message, "Disconnected from Home Assistant");
    ASSERT_TRUE(wait_for_log(log::Level::error, "MQTT error: Connection lost"));
    // Started again on the same port.
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(wait_until([&] { return connection_->snapshot().connected; }, 10s));
    // The status line follows the status change.
    EXPECT_TRUE(wait_for_line("Reconnected to Home Assistant!"));
    // The loss is also shown with its reason.
    EXPECT_TRUE(has_line("Lost the connection to the MQTT broker: Connection lost"));

    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.subscribe(std::string(kId) + "/state"));
    // online is published again after reconnecting.
    auto online = peer.wait_for_message(std::string(kId) + "/state");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/sleep", "sleep"));
    ASSERT_TRUE(recorder_.wait_for(R"(emit show-countdown {"action":"sleep","duration":10})"));
    // Later, registered while running, is subscribed again.
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/notify_Later", "trigger"));
    ASSERT_TRUE(recorder_.wait_for("toast Added later | Message of Later | -"));
    // The removed profile stays removed: its press never reaches the session.
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/notify_Door", "trigger"));
    // Published after the Door press and used as a marker: once its line shows, the Door press had
    // its chance to arrive.
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/test_notify", "x"));
    ASSERT_TRUE(wait_for_line("Showing test notification"));
    EXPECT_FALSE(has_line("Received command on pc_office_pc_2/command/notify_Door: trigger"));
}

// The filters a client subscribed, as the broker's own log has them
// ("Received SUBSCRIBE from {client}", then one tab-indented line each).
std::vector<std::string> subscribed_filters(const std::string& broker_log, const std::string& client) {
    // Each "Received SUBSCRIBE from <client>" line starts a block; following lines containing ":
    // \t" are its filters, and any other line ends the block.
    std::vector<std::string> filters;
    std::istringstream lines(broker_log);
    bool in_subscribe = false;
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find(": \t");
        if (tab != std::string::npos) {
            if (in_subscribe) {
                // The text after ": \t" up to " (QoS"; when that is missing, rfind gives npos and
                // the rest is kept whole.
                auto filter = line.substr(tab + 3);
                filters.push_back(filter.substr(0, filter.rfind(" (QoS")));
            }
            continue;
        }
        // Any other line resets the flag, so other clients' filters are skipped.
        in_subscribe = line.ends_with("Received SUBSCRIBE from " + client);
    }
    return filters;
}

TEST_F(SessionTest, EveryTopicIsOfHomeAssistantsFormWhateverTheHostAndProfileNames) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    // "Büro" gives the device id pc_b_ro: the non-ASCII letter becomes one underscore.
    host_name_ = "Büro";
    const std::string id = "pc_b_ro";
    MqttPeer all(broker.port(), "all-peer");
    // Subscribed to '#' before start, so every publish, live or retained, is seen.
    ASSERT_TRUE(all.subscribe("#"));
    // doorbell is already of topic form; the others hold a space, a non-ASCII letter and '/', and
    // "gone away" is removed later.
    std::vector<config::NotificationProfile> profiles = {profile("doorbell", "Ding"), profile("Door Bell", "Ring"),
                                                         profile("café", "Coffee"), profile("alerts/shutdown", "Alert"),
                                                         profile("gone away", "Gone")};
    save_profiles(profiles);
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    EXPECT_TRUE(has_line("Device ID: " + id));

    // Created and deleted while running, too: the deletion clears the keyed configuration.
    profiles.back() = profile("x/restart", "Later");
    // "gone away" is replaced in the file by x/restart, which is registered while "gone away" is
    // unregistered.
    save_profiles(profiles);
    ASSERT_TRUE(send(command::RegisterProfile{"x/restart"}));
    ASSERT_TRUE(send(command::UnregisterProfile{"gone away"}));
    auto gone_button = "homeassistant/button/" + id + "/notify_" + topic_key("gone away") + "/config";
    // The second message on the removed button is its empty payload, and no retained copy stays.
    ASSERT_TRUE(all.wait_for_message(gone_button, 2));
    EXPECT_EQ(all.messages_on(gone_button)[1].payload, "");
    EXPECT_FALSE(retained_message(broker.port(), gone_button));
    ASSERT_TRUE(
        wait_for_log(log::Level::info, "  Unsubscribed from: " + id + "/command/notify_" + topic_key("gone away")));
    ASSERT_TRUE(all.wait_for_message("homeassistant/button/" + id + "/notify_" + topic_key("x/restart") + "/config"));

    // Component, optional node id, object id, then "config", each made of letters, digits, '_' or
    // '-'.
    const std::regex discovery("homeassistant/(binary_sensor|button|sensor)/([a-zA-Z0-9_-]+/)?[a-zA-Z0-9_-]+/config");
    // The device id followed by one or more levels, each free of '/', '+' and '#'.
    const std::regex device_topic(id + "(/[^/+#]+)+");
    std::map<std::string, std::string> buttons;  // command topic -> button name, for profile buttons
    auto published = all.messages();
    ASSERT_FALSE(published.empty());
    for (const auto& message : published) {
        SCOPED_TRACE(message.topic);
        EXPECT_TRUE(std::regex_match(message.topic, discovery) || std::regex_match(message.topic, device_topic));
        // Device topics and empty removals carry no JSON to check.
        if (!message.topic.starts_with("homeassistant/") || message.payload.empty())
            continue;
        auto config = nlohmann::json::parse(message.payload);
        for (const char* key : {"command_topic", "state_topic", "json_attributes_topic"}) {
            if (config.contains(key)) {
                EXPECT_TRUE(std::regex_match(config[key].get<std::string>(), device_topic)) << key;
            }
        }
        // object_id must equal unique_id, and the device's identifiers hold just the device id.
        EXPECT_TRUE(std::regex_match(config["unique_id"].get<std::string>(), std::regex("[a-zA-Z0-9_-]+")));
        EXPECT_EQ(config["object_id"], config["unique_id"]);
        EXPECT_EQ(config["device"]["identifiers"], nlohmann::json::array({id}));
        // Profile buttons press with "trigger"; their names are kept by command topic.
        if (config.value("payload_press", "") == "trigger")
            buttons[config["command_topic"]] = config["name"];
    }
    auto filters = subscribed_filters(broker.log(), id);
    // The command topics, and the device's own button configurations read back once linked.
    const std::string button_configs = "homeassistant/button/" + id + "/+/config";
    // The button-configuration filter appears exactly once and is removed before counting.
    ASSERT_EQ(std::erase(filters, button_configs), 1u) << broker.log();
    // Five button topics, five profiles at start and x/restart; the unsubscribe of "gone away"
    // leaves its SUBSCRIBE in the log.
    ASSERT_EQ(filters.size(), 5u + 5u + 1u) << broker.log();
    for (const auto& filter : filters)
        EXPECT_TRUE(std::regex_match(filter, device_topic)) << filter;

    // A name already of the form keeps its topics and ids as they were.
    EXPECT_EQ(buttons[id + "/command/notify_doorbell"], "Notify: Ding");
    auto doorbell = retained_message(broker.port(), "homeassistant/button/" + id + "/notify_doorbell/config");
    ASSERT_TRUE(doorbell);
    // doorbell's unique id is the device id, "_notify_" and the name unchanged.
    EXPECT_NE(doorbell->payload.find(R"("unique_id":"pc_b_ro_notify_doorbell")"), std::string::npos);

    // Every profile's button, pressed where its configuration says, shows that profile.
    EXPECT_EQ(buttons.size(), 6u);
    // The map holds six buttons: "gone away" stays in it because its configuration was published
    // before removal; the loop presses the other five.
    MqttPeer peer(broker.port());
    for (const auto& [name, title] : std::vector<std::pair<std::string, std::string>>{
             {"doorbell", "Ding"}, {"Door Bell", "Ring"}, {"café", "Coffee"}, {"alerts/shutdown", "Alert"},
             {"x/restart", "Later"}}) {
        SCOPED_TRACE(name);
        auto command = id + "/command/notify_" + topic_key(name);
        EXPECT_EQ(buttons[command], "Notify: " + title);
        ASSERT_TRUE(peer.publish(command, "trigger"));
        // Each press, on the topic its configuration names, shows that profile.
        ASSERT_TRUE(recorder_.wait_for(fmt::format("toast {} | Message of {} | -", title, name)));
    }
    // notifications.toml keeps the names as typed.
    auto stored = config::load_notifications_config();
    // Names are stored as typed, not as topic keys.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->profiles.contains("alerts/shutdown"));
    EXPECT_TRUE(stored->profiles.contains("Door Bell"));
}

// A profile whose literal name is another profile's topic key takes over
// neither that profile's topic nor its button, at start or when registered
// while running, and its removal leaves them alone.
TEST_F(SessionTest, AProfileWithAnotherProfilesTopicKeyIsRefused) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    // Door Bell's topic key, used as the literal name of a second profile.
    const std::string key = topic_key("Door Bell");
    const std::string command = profile_command_topic(kId, "Door Bell");
    const std::string button = "homeassistant/button/" + std::string(kId) + "/notify_" + key + "/config";
    const std::string refusal =
        "Not subscribing to " + command + " for notify_" + key + ": the topic already carries notify_Door Bell";
    // Both profiles are in the file from the start.
    save_profiles({profile("Door Bell", "Ring"), profile(key, "Impostor")});
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    // At start the second profile's subscription is refused with a warning.
    EXPECT_TRUE(wait_for_log(log::Level::warn, refusal));
    MqttPeer peer(broker.port());
    // A press on Door Bell's topic shows Door Bell alone, never the other profile.
    auto pressed_shows_ring = [&] {
        recorder_.clear();
        return peer.publish(command, "trigger") && recorder_.wait_for("toast Ring | Message of Door Bell | -") &&
               !recorder_.has("toast Impostor | Message of " + key + " | -");
    };
    // The retained button still carries Door Bell's title.
    auto button_is_ring = [&] {
        auto kept = retained_message(broker.port(), button);
        return kept && kept->payload.find(R"("name":"Notify: Ring")") != std::string::npos;
    };
    EXPECT_TRUE(button_is_ring());
    EXPECT_TRUE(pressed_shows_ring());

    // Registering and then unregistering the clashing name while running: the register is refused
    // again, and the unregister leaves the topic subscribed.
    ASSERT_TRUE(send(command::RegisterProfile{key}));
    ASSERT_TRUE(send(command::UnregisterProfile{key}));
    EXPECT_TRUE(wait_for_log(log::Level::warn, "Not unsubscribing from " + command + " for notify_" + key +
                                                   ": the topic carries notify_Door Bell"));
    // Two refusals in all: at start and at the register.
    EXPECT_EQ(std::ranges::count(capture_->texts(kTarget), refusal), 2);
    EXPECT_TRUE(button_is_ring());
    EXPECT_TRUE(pressed_shows_ring());
}

// Two PCs whose host names give one device id take turns on the broker (one
// client id): at its link-up neither removes the buttons of the other, whose
// retained configurations name another device, and each says once that
// another PC uses its device id.
TEST_F(SessionTest, TwoPcsOfOneDeviceIdLeaveEachOthersButtonsAlone) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    // Both host names give this device id.
    const std::string id = "pc_b_ro";
    struct Pc {
        std::string host;
        std::vector<config::NotificationProfile> profiles;
    };
    const Pc pcs[] = {{"Büro", {profile("kitchen", "Kitchen"), profile("hall", "Hall")}},
                      {"Bäro", {profile("office", "Office"), profile("desk", "Desk")}}};
    MqttPeer peer(broker.port());
    // Three turns, Büro, Bäro, Büro, each a fresh start of the services against the same broker.
    for (int turn = 0; turn < 3; ++turn) {
        const auto& pc = pcs[turn % 2];
        const auto& other = pcs[(turn + 1) % 2];
        SCOPED_TRACE(pc.host);
        // Each PC's own profiles only.
        std::filesystem::remove("notifications.toml");
        save_profiles(pc.profiles);
        host_name_ = pc.host;
        // A fresh status list per turn, so counts and checks see this turn's lines alone.
        logs_ = make_shared_handle<std::vector<std::string>>();
        recorder_.clear();
        ASSERT_TRUE(start_and_announce(config_for(broker.port())));
        // On the first turn no other PC has left buttons, so nothing is said.
        if (turn > 0) {
            const std::string told =
                "Another PC (\"PC " + other.host + "\") uses this device id, " + id +
                ": its buttons are left alone, but the two take the link from each other and share one device in "
                "Home Assistant. Give one of them a host name that makes another device id (the README says which "
                "names meet); if it is this PC under an earlier name, remove its leftover buttons "
                "(docs/home-assistant.md)";
            ASSERT_TRUE(wait_for_line(told)) << ::testing::PrintToString(lines());
            // Every configuration read back came before this press.
            ASSERT_TRUE(peer.publish(id + "/command/test_notify", "x"));
            ASSERT_TRUE(recorder_.wait_for(
                "toast Test Notification | This is a test notification from Home Assistant! | -"));
            // Said once per link-up, not once per foreign button read back.
            EXPECT_EQ(std::ranges::count(lines(), told), 1);
        }
        // No turn removed a button.
        for (const auto& line : lines())
            EXPECT_FALSE(line.starts_with("Removed the button")) << line;
        // Ends the turn before the next PC starts.
        stop();
    }
    // All four buttons stay retained, each naming the PC whose profile it is.
    for (const auto& pc : pcs)
        for (const auto& p : pc.profiles) {
            auto kept = retained_message(broker.port(), "homeassistant/button/" + id + "/notify_" + p.name + "/config");
            ASSERT_TRUE(kept) << p.name;
            EXPECT_EQ(nlohmann::json::parse(kept->payload)["device"]["name"], "PC " + pc.host);
        }
}

TEST_F(SessionTest, MoreThanFiveProfilesAreAllSubscribed) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    std::vector<config::NotificationProfile> profiles;
    // Fourteen profiles, p00 to p13; a press on the last shows that its subscription was made.
    for (int i = 0; i < 14; ++i)
        profiles.push_back(profile(fmt::format("p{:02}", i), fmt::format("Title {}", i)));
    save_profiles(profiles);
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/notify_p13", "trigger"));
    ASSERT_TRUE(recorder_.wait_for("toast Title 13 | Message of p13 | -"));
}

TEST_F(SessionTest, CredentialsReachABrokerWithAPasswordFileAndAreNeverLogged) {
    // A broker with a password file for this user.
    MosquittoBroker broker({.username = "desk", .password = "pa55-word"});
    ASSERT_TRUE(broker.started()) << broker.log();
    auto config = config_for(broker.port());
    config.mqtt.username = "desk";
    config.mqtt.password = "pa55-word";
    ASSERT_TRUE(start_and_announce(config)) << ::testing::PrintToString(lines());
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Using MQTT authentication with username: desk"));
    EXPECT_TRUE(has_line("Authenticating as 'desk'"));
    EXPECT_FALSE(has_line("No MQTT credentials configured!"));
    // The password appears in no log record and in no status line.
    for (const auto& record : capture_->records())
        EXPECT_EQ(record.text.find("pa55-word"), std::string::npos) << record.text;
    for (const auto& line : logs_->snapshot())
        EXPECT_EQ(line.find("pa55-word"), std::string::npos) << line;
}

// A listener that completes the TCP handshake (the kernel does, from its
// backlog) and never says anything: a broker that never answers CONNACK.
class SilentListener {
public:
    // Bound to port 0 on loopback, so the kernel picks a free port, read back with getsockname; on
    // any failure port_ stays 0.
    SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // listen lets the kernel complete connections from its backlog without accept, so connects
        // succeed and then hear nothing.
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_.get(), 64) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    FileDescriptor socket_;
    int port_ = 0;
};

TEST_F(SessionTest, ABrokerThatCannotBeReachedIsReportedOnceAndTriedAgainWithTheChannelOpen) {
    MosquittoBroker broker({.username = "desk", .password = "right"});
    ASSERT_TRUE(broker.started());
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    struct Case {
        int port;
        std::optional<std::string> password;
        std::string error;
    };
    // A wrong password, a user without a password (sent as no credentials), a free port with no
    // listener, and the silent listener, which meets the 1 s connect timeout set in start.
    const Case cases[] = {
        {broker.port(), "wrong", "Connection Refused: not authorised."},
        {broker.port(), std::nullopt, "Connection Refused: not authorised."},  // user alone: no credentials
        {odb::testing::free_loopback_port(), "right", "Connection refused (os error 111)"},
        {silent.port(), "right", "No answer from the broker within 1 s"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.error);
        auto config = config_for(test.port);
        config.mqtt.username = "desk";
        config.mqtt.password = test.password;
        // Each case starts its own services and stops them before the checks that follow.
        start(config);
        // Two attempts past the first five: it goes on trying.
        auto seventh = fmt::format("Connection error (attempt 7): {}", test.error);
        ASSERT_TRUE(wait_for_line(seventh, 60s)) << ::testing::PrintToString(lines());
        auto status = connection_->snapshot();
        EXPECT_FALSE(status.connected);
        EXPECT_EQ(status.message, "Not connected: " + test.error);
        // What the interface sends meanwhile waits for the link instead of failing.
        EXPECT_FALSE(commands_->is_closed());
        EXPECT_TRUE(send(command::ShowNotification{{"While down", "Waits", std::nullopt, std::nullopt, 1.0f, false}}));
        stop();

        // Connection lines in their order, picked from the status list.
        std::vector<std::string> errors;
        for (const auto& line : logs_->snapshot())
            if (line.starts_with("Connection error") || line.starts_with("Failed to connect") ||
                line.starts_with("Not connected") || line.starts_with("Trying to connect again"))
                errors.push_back(line);
        // Five attempts, the summary and status, then retries after 0.05 s and 0.1 s from the
        // short backoff set in start.
        std::vector<std::string> expected;
        for (int attempt = 1; attempt <= 5; ++attempt)
            expected.push_back(fmt::format("Connection error (attempt {}): {}", attempt, test.error));
        expected.push_back("Failed to connect after 5 attempts. Check credentials and broker address.");
        expected.push_back("Not connected: " + test.error);
        expected.push_back("Trying to connect again in 0.05 s");
        expected.push_back(fmt::format("Connection error (attempt 6): {}", test.error));
        expected.push_back("Trying to connect again in 0.1 s");
        expected.push_back(seventh);
        ASSERT_GE(errors.size(), expected.size());
        // Later attempts may have added lines before the stop; only the first ones are compared.
        errors.resize(expected.size());
        EXPECT_EQ(errors, expected);
        // The no-credentials line appears only in the case without a password.
        EXPECT_EQ(has_line("No MQTT credentials configured!"), !test.password.has_value());
        // One "mqtt-error" for the first five, none for the attempts after them.
        auto emitted = recorder_.entries();
        std::erase_if(emitted, [](const std::string& e) { return !e.starts_with("emit mqtt-error"); });
        // A single mqtt-error event for the whole case.
        EXPECT_EQ(emitted, std::vector<std::string>{fmt::format(
                               R"(emit mqtt-error "MQTT error: Failed to connect to MQTT broker: {}")", test.error)});
        // The same error is reported under app_lib exactly once.
        auto reported = capture_->texts("app_lib");
        EXPECT_EQ(std::count(reported.begin(), reported.end(),
                             "MQTT client error: Failed to connect to MQTT broker: " + test.error),
                  1);
        // The waiting toast was never shown, since no link came up.
        EXPECT_FALSE(recorder_.has("toast While down | Waits | -"));
        // Shared state reset for the next case.
        logs_->lock()->clear();
        *connection_->lock() = ConnectionStatus{};
        recorder_.clear();
        capture_->clear();
    }
}

TEST_F(SessionTest, ABrokerThatComesUpLaterGetsTheDeviceAndWhatWaitedForIt) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    broker.stop();  // its port stays free for it: a PC that starts before its network
    save_profiles({profile("Door", "Front door")});
    start(config_for(broker.port()));
    // The 0.1 s retry follows the sixth failed attempt.
    ASSERT_TRUE(wait_for_line("Trying to connect again in 0.1 s", 60s)) << ::testing::PrintToString(lines());
    EXPECT_EQ(connection_->snapshot().message, "Not connected: Connection refused (os error 111)");
    // Sent while down, it waits in the channel.
    ASSERT_TRUE(send(command::ShowNotification{{"Queued", "While the broker was down", std::nullopt, std::nullopt,
                                                1.0f, false}}));

    // Once the broker is back, the session connects, announces and shows what waited.
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(wait_for_line("Device should now appear in Home Assistant!", 60s)) << ::testing::PrintToString(lines());
    EXPECT_TRUE(connection_->snapshot().connected);
    EXPECT_TRUE(recorder_.wait_for("toast Queued | While the broker was down | -"));
    auto online = retained_message(broker.port(), std::string(kId) + "/state");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    // Door's button was published on the late link-up.
    EXPECT_TRUE(retained_message(broker.port(), "homeassistant/button/pc_office_pc_2/notify_Door/config"));
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.publish(std::string(kId) + "/command/notify_Door", "trigger"));
    EXPECT_TRUE(recorder_.wait_for("toast Front door | Message of Door | -"));
}

TEST_F(SessionTest, EveryReconnectionPublishesTheDiscoveryAgainForABrokerWithoutPersistence) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    save_profiles({profile("Door", "Front door"), profile("alarm", "Alarm", false), profile("bad+name", "Bad")});
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    auto expected = fixture_lines("discovery_office_pc_2.txt");
    std::sort(expected.begin(), expected.end());
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        // Started again empty, so the session must publish everything again.
        broker.stop();
        ASSERT_TRUE(wait_until([&] { return !connection_->snapshot().connected; }, 10s));
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(wait_until([&] { return connection_->snapshot().connected; }, 20s));

        // Live or retained, every configuration arrives once more...
        MqttPeer peer(broker.port());
        // Distinct topics are counted, since live and retained copies of one configuration may
        // both arrive.
        ASSERT_TRUE(peer.subscribe("homeassistant/#"));
        ASSERT_TRUE(peer.wait_for([&](const auto& messages) {
            std::set<std::string> topics;
            for (const auto& message : messages)
                topics.insert(message.topic);
            return topics.size() >= expected.size();
        }, 30s)) << ::testing::PrintToString(lines());
        // ...and the broker keeps each, with the bytes of the start.
        MqttPeer late(broker.port(), "late-peer");
        // A new client sees only what the broker retained, so each configuration and online must
        // be kept.
        ASSERT_TRUE(late.subscribe("homeassistant/#"));
        ASSERT_TRUE(late.subscribe(std::string(kId) + "/state"));
        ASSERT_TRUE(
            late.wait_for([&](const auto& messages) { return messages.size() >= expected.size() + 1; }, 30s));
        std::vector<std::string> retained;
        const std::string state_topic = std::string(kId) + "/state";
        for (const auto& message : late.messages()) {
            EXPECT_TRUE(message.retain) << message.topic;
            if (message.topic == state_topic)
                EXPECT_EQ(message.payload, "online");
            else
                retained.push_back(message.topic + " " + message.payload);
        }
        std::sort(retained.begin(), retained.end());
        // The same bytes as the fixture from the first announcement.
        EXPECT_EQ(retained, expected);
    }
    // Fourteen configurations plus online, as in the fixture.
    EXPECT_TRUE(wait_for_log(log::Level::info,
                             "Discovery published again after reconnecting: 14 configurations and online"));
}

TEST_F(SessionTest, LongPayloadsAreShortenedAndTheLogListKeepsTheNewestLines) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    MqttPeer peer(broker.port());
    auto topic = std::string(kId) + "/command/test_notify";
    // Each press adds two lines: "Received command on ..." and "Showing test notification".
    std::string payload = std::string(255, 'x') + "é" + std::string(9000, 'y');
    // 255 'x', a two-byte é, then 9000 'y': 9257 bytes; 600 presses add 1200 lines, so the oldest
    // lines drop out.
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(peer.publish(topic, payload));
    ASSERT_TRUE(peer.publish(topic, "last"));
    ASSERT_TRUE(wait_for_line("Received command on " + topic + ": last", 60s));
    // The last press's show line ends the list.
    ASSERT_TRUE(wait_until([&] { return logs_->snapshot().back() == "Showing test notification"; }, 10s));
    auto kept = logs_->snapshot();
    // The list is capped at app::kKeptLogLines; the Device ID line of the start has dropped out.
    EXPECT_EQ(kept.size(), app::kKeptLogLines);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "Device ID: pc_office_pc_2"), 0);
    // Cut before the two-byte character that would cross the bound.
    auto shown = "Received command on " + topic + ": " + std::string(255, 'x') + "… (9257 bytes)";
    // Fourth from the end is the last long press's received line: the 255 x fit, the é would cross
    // the bound, so the cut falls before it, with an ellipsis and the full size.
    EXPECT_EQ(kept[kept.size() - 4], shown);
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, shown));
}

TEST_F(SessionTest, AFailedHostNameLookupEndsTheSessionBeforeAnyStatus) {
    auto [sender, receiver] = make_channel<HaCommand>(100);
    auto [status_sender, status_receiver] = make_channel<StatusUpdate>(100);
    LinkContext context;
    context.emit = recorder_.emitter();
    context.host_name = []() -> Result<std::string> { return fail("no name"); };
    CommandLoopStart start;
    // Runs on this thread and returns after the host name lookup fails; the port is never used.
    mqtt_task(context, config_for(1), start, std::move(status_sender));
    // No status update was sent.
    EXPECT_FALSE(status_receiver.try_receive());
    // The single event the failed lookup raises.
    EXPECT_EQ(recorder_.entries(), std::vector<std::string>{R"(emit mqtt-error "MQTT error: Failed to get hostname")"});
    EXPECT_TRUE(capture_->contains(log::Level::error, "app_lib", "MQTT client error: Failed to get hostname"));
    // The command loop never starts, and what was sent to it is refused from then on.
    ASSERT_TRUE(sender.send(command::Trigger{"queued"}));
    // The loop service returns without handling what was queued, and its receiver goes, so the
    // later send fails.
    command_loop_service(start, std::move(receiver), {});
    EXPECT_FALSE(sender.send(command::Trigger{"later"}));
}

TEST_F(SessionTest, OversizedIncomingMessagesAreDroppedAndTheConnectionStays) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    MqttPeer peer(broker.port());
    auto topic = std::string(kId) + "/command/test_notify";
    // A 20000-byte payload is dropped with a warning instead of handled.
    ASSERT_TRUE(peer.publish(topic, std::string(20000, 'x')));
    ASSERT_TRUE(wait_until([&] {
        for (const auto& record : capture_->records())
            if (record.level == log::Level::warn && record.text.starts_with("Dropped an incoming message of"))
                return true;
        return false;
    }, 10s));
    // The link stays up: the next small press is handled.
    ASSERT_TRUE(peer.publish(topic, "small"));
    ASSERT_TRUE(wait_for_line("Showing test notification"));
    EXPECT_TRUE(connection_->snapshot().connected);
}

TEST_F(SessionTest, StoppingTheServicesPublishesOfflineRetainedAndDisconnectsCleanly) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    MqttPeer peer(broker.port());
    // Subscribed before start, so both online and offline arrive live.
    ASSERT_TRUE(peer.subscribe(std::string(kId) + "/state"));
    ASSERT_TRUE(start_and_announce(config_for(broker.port())));
    ASSERT_TRUE(peer.wait_for_message(std::string(kId) + "/state"));
    // Stops all three services with their bounds.
    stop();
    // Each service ended within its bound; none was left behind.
    for (const auto& record : capture_->records())
        EXPECT_EQ(record.text.find("did not stop within"), std::string::npos) << record.text;
    auto offline = peer.wait_for_message(std::string(kId) + "/state", 2);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->payload, "offline");
    auto kept = retained_message(broker.port(), std::string(kId) + "/state");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, "offline");
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "MQTT client shutdown complete"));
    // The command loop went first: nothing receives commands any more.
    EXPECT_FALSE(send(command::Trigger{"user_idle"}));
    // A clean goodbye: the broker saw a DISCONNECT, so no last will followed.
    EXPECT_TRUE(wait_until([&] { return broker.log().find("Client pc_office_pc_2 disconnected.") != std::string::npos; }, 10s))
        << broker.log();
    // Two state messages only, online then offline; a last will would have added a third.
    EXPECT_EQ(peer.messages_on(std::string(kId) + "/state").size(), 2u);
}

}  // namespace
}  // namespace odb::ha
