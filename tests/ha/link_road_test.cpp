// The two roads that cross the Home Assistant link, end to end: the real
// program in its headless shell against a real broker, a private sound
// server with a null sink, and stand-ins for the power commands on PATH.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ha/device.h"
#include "platform/host_name.h"
#include "power_stand_ins.h"
#include "support/headless_program.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/pulse_daemon.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;

// A mono 16-bit WAV file of a square wave at `amplitude` (full scale 1).
void write_square_wave(const std::filesystem::path& path, double amplitude, double seconds) {
    const std::uint32_t rate = PulseDaemon::kRate;
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    auto level = static_cast<std::int16_t>(std::lround(amplitude * 32767));
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>((i / 50) % 2 ? level : -level));
}

float peak(const std::vector<float>& samples) {
    float top = 0;
    for (float s : samples)
        top = std::max(top, std::fabs(s));
    return top;
}

class LinkRoadTest : public TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.started()) << broker_.log();
        ASSERT_TRUE(sound_.started()) << sound_.log();
        temp_home_.set_env("PULSE_SERVER", sound_.server());
        install_power_stand_ins(temp_home_, stand_ins_);
        write_file(temp_home_.work() / "config.toml",
                   "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(broker_.port()) + "\n");
    }

    // Starts the program and waits until Home Assistant could see it; its device id.
    std::string start_connected(std::vector<std::string> extra = {}) {
        if (!program_.start(std::move(extra)))
            return {};
        std::string id;
        // A limit for a failing run only: a loaded, sanitized start may take more than 20 s.
        bool connected = HeadlessProgram::eventually([&] {
            auto logs = json::parse(program_.invoke("get_logs").body, nullptr, false);
            if (!logs.is_array())
                return false;
            bool up = false;
            for (const auto& line : logs) {
                auto text = line.get<std::string>();
                if (text.starts_with("Device ID: "))
                    id = text.substr(11);
                up |= text == "Device should now appear in Home Assistant!";
            }
            return up;
        }, std::chrono::seconds(60));
        return connected ? id : std::string();
    }

    // How often the broker was asked to subscribe `filter`, by any client (its log has one tab-indented line each).
    std::size_t subscriptions_of(const std::string& filter) const {
        auto log = broker_.log();
        const std::string line = ": \t" + filter + " (QoS";
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    }

    // Ends the program; the next start_connected() starts it again.
    void stop_program() {
        program_.process().stop();
        std::filesystem::remove(program_.bridge_file());
    }

    MosquittoBroker broker_;
    PulseDaemon sound_;
    std::filesystem::path stand_ins_ = temp_home_.root() / "bin";
    HeadlessProgram program_{temp_home_};
};

TEST_F(LinkRoadTest, AProfilesButtonOpensItsToastThenPlaysItsSound) {
    auto bell = temp_home_.work() / "bell.wav";
    write_square_wave(bell, 0.5, 0.4);
    write_file(temp_home_.work() / "notifications.toml",
               "[profiles.doorbell]\nname = \"doorbell\"\ntitle = \"Ding Dong!\"\n"
               "message = \"Someone's at the door\"\nsound_path = \"" + bell.string() +
                   "\"\nenabled = true\nvolume = 0.5\nmuted = false\n");
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();

    auto recording = sound_.record();
    ASSERT_TRUE(recording->started());
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.publish(id + "/command/notify_doorbell", "PRESS"));

    ASSERT_TRUE(HeadlessProgram::eventually([&] { return program_.window("toast_0").is_object(); }))
        << program_.output();
    EXPECT_EQ(program_.window("toast_0")["url"],
              "/toast?title=Ding%20Dong%21&message=Someone%27s%20at%20the%20door&image=icons/128x128.png");
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::notifications", "Sound playback completed successfully") == 1;
    })) << program_.output();

    // The toast is up before the sound is looked at.
    auto output = program_.output();
    auto created = output.find("Toast window 'toast_0' created successfully, waiting for size report");
    auto attempted = output.find("Attempting to play sound: " + bell.string() + " (volume: 0.5)");
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(attempted, std::string::npos);
    EXPECT_LT(created, attempted);
    EXPECT_THAT(program_.log_lines("app_lib::notifications"),
                Contains("Notification requested: Ding Dong! - Someone's at the door (volume: 0.5, muted: false)"));

    // Played at the profile's volume: half of the file's 0.5.
    ASSERT_TRUE(recording->wait_for_more_frames(PulseDaemon::kRate / 10));
    EXPECT_NEAR(peak(recording->stop()), 0.25, 0.02);
}

// With room for one toast, a second press waits for the first toast to go,
// and its sound waits with it.
TEST_F(LinkRoadTest, AWaitingToastsSoundPlaysWhenItsToastOpens) {
    auto bell = temp_home_.work() / "bell.wav";
    write_square_wave(bell, 0.5, 0.2);
    std::string profiles;
    for (const char* name : {"first", "second"})
        profiles += fmt::format("[profiles.{0}]\nname = \"{0}\"\ntitle = \"{0} press\"\nmessage = \"M\"\n"
                                "sound_path = \"{1}\"\nenabled = true\nvolume = 1.0\nmuted = false\n\n",
                                name, bell.string());
    write_file(temp_home_.work() / "notifications.toml", profiles);
    // Room for one toast.
    auto id = start_connected({"--monitor", "1920x1080@1", "--work-area", "0,0,1920x122"});
    ASSERT_FALSE(id.empty()) << program_.output();

    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.publish(id + "/command/notify_first", "PRESS"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib", "Toast window 'toast_0' created successfully, waiting for size report") == 1;
    })) << program_.output();
    ASSERT_TRUE(peer.publish(id + "/command/notify_second", "PRESS"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib", "Toast 'second press - M' waits for a free place (1 waiting, 1 open)") == 1;
    })) << program_.output();

    // The user closes the first toast: the second opens, then sounds.
    ASSERT_EQ(program_.bridge().post("/windows/toast_0/close").status, 200);
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::notifications", "Sound playback completed successfully") == 2;
    })) << program_.output();
    auto output = program_.output();
    auto waits = output.find("Toast 'second press - M' waits for a free place");
    auto second_opened = output.find("Toast window 'toast_1' created successfully, waiting for size report");
    auto second_requested = output.find("Notification requested: second press - M (volume: 1, muted: false)");
    ASSERT_NE(second_opened, std::string::npos);
    ASSERT_NE(second_requested, std::string::npos);
    EXPECT_LT(waits, second_opened);
    EXPECT_LT(second_opened, second_requested) << output;
}

TEST_F(LinkRoadTest, AConfirmedShutdownRunsThePowerCommandAndGoesOffline) {
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.subscribe(id + "/state"));

    // The press only asks for the countdown.
    ASSERT_TRUE(peer.publish(id + "/command/shutdown", "PRESS"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find("System action requested: shutdown") != std::string::npos;
    })) << program_.output();
    EXPECT_EQ(read_file(stand_ins_ / "calls.log"), "");

    // What the main window and the countdown page then do.
    EXPECT_EQ(program_.invoke("show_countdown_window", R"({"action":"shutdown","duration":10})").body, "null");
    EXPECT_EQ(program_.window("countdown")["url"], "/countdown?action=shutdown&duration=10");
    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"shutdown"})").body, "null");

    EXPECT_EQ(wait_for_power_calls(stand_ins_, 1), std::vector<std::string>{"systemctl poweroff"});
    EXPECT_TRUE(peer.wait_for([](const std::vector<MqttPeer::Message>& messages) {
        return std::any_of(messages.begin(), messages.end(),
                           [](const MqttPeer::Message& m) { return m.payload == "offline"; });
    })) << program_.output();
    EXPECT_THAT(program_.log_lines("app_lib::actions"), Contains("Executing shutdown command"));
    // The stand-in did not power off: the program runs on, and says its link is closed.
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_connection_status").body ==
               R"({"connected":false,"message":"Disconnected from Home Assistant: the link was closed for a )"
               R"(shutdown or restart"})";
    })) << program_.invoke("get_connection_status").body;
}

// A power command that fails (polkit refuses: another user is logged in)
// leaves the PC running, and so its link: Home Assistant can still reach it.
TEST_F(LinkRoadTest, APowerCommandThatFailsLeavesTheLinkUpAndSaysWhy) {
    const std::string refusal = "Interactive authentication required.";
    install_power_stand_ins(temp_home_, stand_ins_, refusal);
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();

    const std::vector<std::string> actions = {"shutdown", "restart", "lock", "sleep"};
    for (const auto& action : actions)
        EXPECT_EQ(program_.invoke("confirm_action", json{{"action", action}}.dump()).body, "null") << action;
    auto failed = [&](const std::string& action) { return "Failed to execute " + action + ": " + refusal; };
    // Taken in order: the last one's failure means the loop outlived the others.
    ASSERT_TRUE(HeadlessProgram::eventually([&] { return program_.count_log("app_lib::ha_client", failed("sleep")) == 1; }))
        << program_.output();
    EXPECT_EQ(wait_for_power_calls(stand_ins_, 4),
              (std::vector<std::string>{"systemctl poweroff", "systemctl reboot", "loginctl lock-session",
                                        "systemctl suspend"}));
    auto logs = json::parse(program_.invoke("get_logs").body);
    for (const auto& action : actions) {
        EXPECT_EQ(program_.count_log("app_lib::ha_client", failed(action)), 1u) << action;
        EXPECT_THAT(logs, Contains(failed(action))) << action;
    }

    // Still announced and still listening. On a loaded machine a stand-in
    // may outlast the 5 s bound: "offline" is then retained until its
    // failure, and "online" again after it.
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        auto state = retained_message(broker_.port(), id + "/state");
        return state && state->payload == "online";
    })) << program_.output();
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.publish(id + "/command/test_notify", "PRESS"));
    EXPECT_TRUE(HeadlessProgram::eventually([&] { return program_.window("toast_0").is_object(); }))
        << program_.output();
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_connection_status").body ==
               R"({"connected":true,"message":"Connected to Home Assistant"})";
    })) << program_.invoke("get_connection_status").body;
}

// A polkit dialog holds the shutdown past the 5 s bound, then it fails: the
// PC runs on, so Home Assistant reads it online again and reaches it.
TEST_F(LinkRoadTest, AShutdownThatFailsAfterTheBoundComesBackOnline) {
    const std::string refusal = "Failed to power off system via logind: Interactive authentication required.";
    install_power_stand_ins(temp_home_, stand_ins_, refusal, 8);
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.subscribe(id + "/state"));
    ASSERT_TRUE(peer.wait_for_message(id + "/state"));

    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"shutdown"})").body, "null");
    auto states = [&] {
        std::vector<std::string> payloads;
        for (const auto& message : peer.messages_on(id + "/state"))
            payloads.push_back(message.payload);
        return payloads;
    };
    // Called with the peer's messages locked: only `messages` may be read.
    auto received = [](std::size_t count) {
        return [count](const std::vector<MqttPeer::Message>& messages) { return messages.size() >= count; };
    };
    ASSERT_TRUE(peer.wait_for(received(2), 10s)) << program_.output();
    EXPECT_EQ(states()[1], "offline");
    const std::string failed = "Failed to execute shutdown: " + refusal;
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find(failed) != std::string::npos;
    })) << program_.output();
    auto failed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.wait_for(received(3), 10s)) << program_.output();
    EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 5s);
    EXPECT_EQ(states()[2], "online");
    EXPECT_EQ(program_.count_log("app_lib::ha_client", failed), 1u);

    auto retained = retained_message(broker_.port(), id + "/state");
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->payload, "online");
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_connection_status").body ==
               R"({"connected":true,"message":"Connected to Home Assistant"})";
    })) << program_.invoke("get_connection_status").body;

    // Presses and confirmed actions are served as before.
    ASSERT_TRUE(peer.publish(id + "/command/test_notify", "PRESS"));
    EXPECT_TRUE(HeadlessProgram::eventually([&] { return program_.window("toast_0").is_object(); }))
        << program_.output();
    install_power_stand_ins(temp_home_, stand_ins_);
    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"lock"})").body, "null");
    EXPECT_EQ(wait_for_power_calls(stand_ins_, 2),
              (std::vector<std::string>{"systemctl poweroff", "loginctl lock-session"}));
}

// Held past the bound by a polkit dialog, the Home Assistant broker restarted
// meanwhile (an update of its add-on): the reconnection must not say
// "online" for a PC that is on its way off, and once the shutdown goes
// ahead, "offline" stands.
TEST_F(LinkRoadTest, AHeldShutdownThatGoesAheadAfterABrokerRestartLeavesOffline) {
    const auto release = temp_home_.root() / "release";
    install_power_stand_ins(temp_home_, stand_ins_, "", 0, release);
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    auto retained_state = [&] {
        auto state = retained_message(broker_.port(), id + "/state");
        return state ? state->payload : std::string("(none)");
    };

    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"shutdown"})").body, "null");
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::actions", "The shutdown command still runs after 5000 ms: watching it") == 1;
    })) << program_.output();
    ASSERT_TRUE(HeadlessProgram::eventually([&] { return retained_state() == "offline"; })) << program_.output();

    // The broker keeps nothing: what is retained after it is what the reconnection said.
    broker_.stop();
    ASSERT_TRUE(broker_.start()) << broker_.log();
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::ha_client", "Subscriptions renewed after reconnecting") == 1;
    }, 60s)) << program_.output();
    // (A subscriber may see the state arrive live, not retained: asked again then.)
    EXPECT_TRUE(HeadlessProgram::eventually([&] { return retained_state() == "offline"; })) << retained_state();
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_connection_status").body ==
               R"({"connected":false,"message":"Offline for the shutdown: waiting for its command to end"})";
    })) << program_.invoke("get_connection_status").body;

    write_file(release, "");
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::ha_client", "MQTT client shutdown complete") == 1;
    })) << program_.output();
    EXPECT_EQ(retained_state(), "offline");
    EXPECT_EQ(read_file(stand_ins_ / "calls.log"), "systemctl poweroff\n");
}

// A sleep held past the bound that then fails is told as one that fails at once.
TEST_F(LinkRoadTest, ASleepThatFailsAfterTheBoundIsTold) {
    const std::string refusal = "Failed to suspend system via logind: Interactive authentication required.";
    install_power_stand_ins(temp_home_, stand_ins_, refusal, 8);
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();

    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"sleep"})").body, "null");
    const std::string failed = "Failed to execute sleep: " + refusal;
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find(failed) != std::string::npos;
    }, 60s)) << program_.output();
    EXPECT_EQ(program_.count_log("app_lib::ha_client", failed), 1u);
    EXPECT_EQ(program_.count_log("app_lib::actions", "The sleep command still runs after 5000 ms: watching it"), 1u);
}

// While a held shutdown is watched, the rest of the program is served: a
// profile created on the page gets its button, a Quick Action goes out, a
// notification shows. Only a second power action waits for it.
TEST_F(LinkRoadTest, AHeldShutdownHoldsUpOnlyTheNextPowerAction) {
    const auto release = temp_home_.root() / "release";
    install_power_stand_ins(temp_home_, stand_ins_, "", 0, release);
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    MqttPeer peer(broker_.port());
    const std::string button = "homeassistant/button/" + id + "/notify_kettle/config";
    ASSERT_TRUE(peer.subscribe(button));
    ASSERT_TRUE(peer.subscribe(id + "/trigger/#"));

    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"shutdown"})").body, "null");
    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"lock"})").body, "null");
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::actions", "The shutdown command still runs after 5000 ms: watching it") == 1;
    })) << program_.output();

    // Each is served while the shutdown is still held: it ends only when released below.
    auto kettle = json{{"name", "kettle"}, {"title", "Tea"}, {"message", "Ready"}, {"sound_path", nullptr},
                       {"image_path", nullptr}, {"enabled", true}, {"volume", 1.0}, {"muted", true}};
    EXPECT_EQ(program_.invoke("create_notification_profile", json{{"profile", kettle}}.dump()).body, "null");
    auto config = peer.wait_for_message(button, 1, 20s);
    ASSERT_TRUE(config) << program_.output();
    EXPECT_NE(config->payload.find(R"("name":"Notify: Tea")"), std::string::npos) << config->payload;
    EXPECT_EQ(program_.invoke("send_trigger", R"({"trigger":"user_active"})").body, R"("Sent trigger: user_active")");
    EXPECT_TRUE(peer.wait_for_message(id + "/trigger/user_active", 1, 20s)) << program_.output();
    EXPECT_EQ(program_.invoke("show_notification", R"({"title":"Hello","message":"There","soundPath":null,"imagePath":null,"volume":1,"muted":true})")
                  .body,
              "null");
    EXPECT_TRUE(HeadlessProgram::eventually([&] { return program_.window("toast_0").is_object(); }))
        << program_.output();
    EXPECT_EQ(read_file(stand_ins_ / "calls.log"), "systemctl poweroff\n");

    // The shutdown goes ahead: the link closes, and the lock behind it never runs.
    write_file(release, "");
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib::ha_client", "MQTT client shutdown complete") == 1;
    })) << program_.output();
    EXPECT_EQ(read_file(stand_ins_ / "calls.log"), "systemctl poweroff\n");
}

// What the broker kept from an earlier run (or from another working folder)
// is made true once the link is up: buttons of profiles that are gone are
// removed, and a "playing" that no detection stands behind becomes idle.
TEST_F(LinkRoadTest, RetainedStateOfAnEarlierRunIsMadeTrueAtLinkUp) {
    auto host = platform::physical_host_name();
    ASSERT_TRUE(host);
    const auto id = ha::device_id_for(*host);
    write_file(temp_home_.work() / "notifications.toml",
               "[profiles.doorbell]\nname = \"doorbell\"\ntitle = \"Ding\"\nmessage = \"M\"\n"
               "enabled = true\nvolume = 1.0\nmuted = false\n");
    const std::string buttons = "homeassistant/button/" + id + "/";
    const std::string gone = buttons + "notify_gone/config";
    const std::string other_device = "homeassistant/button/pc_another_pc/notify_gone/config";
    const std::string now_playing = id + "/state/now_playing";
    {
        MqttPeer earlier(broker_.port(), "earlier-run");
        ASSERT_TRUE(earlier.connected());
        ASSERT_TRUE(earlier.publish(gone, R"({"name":"Notify: Gone","unique_id":")" + id + R"(_notify_gone"})", true));
        ASSERT_TRUE(earlier.publish(other_device, R"({"name":"Notify: Gone"})", true));
        ASSERT_TRUE(earlier.publish(buttons + "notify_doorbell/config", R"({"name":"Notify: Old"})", true));
        ASSERT_TRUE(earlier.publish(
            now_playing, R"({"artist":"Someone","source":"acoustid","state":"playing","track":"Song"})", true));
    }
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.subscribe(gone));
    ASSERT_TRUE(peer.subscribe(now_playing));

    ASSERT_EQ(start_connected(), id) << program_.output();
    ASSERT_TRUE(peer.wait_for_message(gone, 2)) << program_.output();
    EXPECT_EQ(peer.messages_on(gone)[1].payload, "");
    auto state = peer.wait_for_message(now_playing, 2);
    ASSERT_TRUE(state) << program_.output();
    EXPECT_EQ(state->payload, R"({"artist":null,"state":"idle","track":null})");
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find(
                   "Removed the button of a notification profile that is gone: " + gone) != std::string::npos;
    })) << program_.invoke("get_logs").body;

    // What a later look finds retained.
    MqttPeer late(broker_.port(), "late-peer");
    ASSERT_TRUE(late.subscribe("homeassistant/button/#"));
    ASSERT_TRUE(late.subscribe(now_playing));
    ASSERT_TRUE(late.wait_for([&](const auto& messages) { return messages.size() >= 8; })) << program_.output();
    std::map<std::string, std::string> retained;
    for (const auto& message : late.messages())
        retained[message.topic] = message.payload;
    EXPECT_EQ(retained.count(gone), 0u);
    EXPECT_EQ(retained[other_device], R"({"name":"Notify: Gone"})");
    EXPECT_NE(retained[buttons + "notify_doorbell/config"].find(R"("name":"Notify: Ding")"), std::string::npos);
    for (const char* fixed : {"shutdown", "restart", "lock", "sleep", "test_notify"})
        EXPECT_NE(retained[buttons + fixed + "/config"], "") << fixed;
    EXPECT_EQ(retained[now_playing], R"({"artist":null,"state":"idle","track":null})");
}

// A title edited on the page reaches Home Assistant's button once it is saved.
TEST_F(LinkRoadTest, AnEditedTitleIsPublishedOnceSaved) {
    write_file(temp_home_.work() / "notifications.toml",
               "[profiles.doorbell]\nname = \"doorbell\"\ntitle = \"Ding\"\nmessage = \"M\"\n"
               "enabled = true\nvolume = 1.0\nmuted = false\n");
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    const std::string topic = "homeassistant/button/" + id + "/notify_doorbell/config";
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.subscribe(topic));
    auto first = peer.wait_for_message(topic);
    ASSERT_TRUE(first);
    auto before = json::parse(first->payload);
    EXPECT_EQ(before["name"], "Notify: Ding");

    auto edit = json{{"name", "doorbell"}, {"title", "Dong"}, {"message", "M"}, {"sound_path", nullptr},
                     {"image_path", nullptr}, {"enabled", true}, {"volume", 1.0}, {"muted", false}};
    EXPECT_EQ(program_.invoke("update_notification_profile", json{{"profile", edit}}.dump()).body, "null");
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib", "Saving profile after debounce: NotificationProfile { name: "
                                             "\"doorbell\", title: \"Dong\", message: \"M\", sound_path: None, "
                                             "image_path: None, enabled: true, volume: 1.0, muted: false }") == 1;
    })) << program_.output();
    auto saved_at = std::chrono::steady_clock::now();
    auto second = peer.wait_for_message(topic, 2);
    ASSERT_TRUE(second) << program_.output();
    EXPECT_LT(std::chrono::steady_clock::now() - saved_at, 5s);
    EXPECT_TRUE(second->retain || peer.messages_on(topic).size() == 2);
    auto after = json::parse(second->payload);
    EXPECT_EQ(after["name"], "Notify: Dong");
    after["name"] = before["name"];
    EXPECT_EQ(after, before);  // the same ids, key and command topic

    auto retained = retained_message(broker_.port(), topic);
    ASSERT_TRUE(retained);
    EXPECT_EQ(json::parse(retained->payload)["name"], "Notify: Dong");
}

// A profile's name never chooses the command: presses of profiles whose
// names end like power actions show their toasts and run nothing.
TEST_F(LinkRoadTest, AProfileWithASlashInItsNameCannotRunAPowerAction) {
    const std::vector<std::string> names = {"alerts/shutdown", "x/restart", "x/lock", "x/sleep"};
    std::string profiles;
    for (std::size_t i = 0; i < names.size(); ++i)
        profiles += fmt::format("[profiles.\"{0}\"]\nname = \"{0}\"\ntitle = \"Title {1}\"\nmessage = \"M\"\n"
                                "enabled = true\nvolume = 1.0\nmuted = true\n\n",
                                names[i], i);
    write_file(temp_home_.work() / "notifications.toml", profiles);
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();

    // Each button's command topic, as Home Assistant reads it from the configurations.
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.subscribe("homeassistant/button/#"));
    std::vector<std::string> pressed;
    ASSERT_TRUE(peer.wait_for([&](const std::vector<MqttPeer::Message>& messages) {
        pressed.clear();
        for (const auto& message : messages) {
            auto config = json::parse(message.payload, nullptr, false);
            if (config.is_object() && config.value("payload_press", "") == "trigger")
                pressed.push_back(config["command_topic"]);
        }
        return pressed.size() == names.size();
    })) << program_.output();
    for (const auto& name : names)
        pressed.push_back(id + "/command/notify_" + name);  // where such a name used to lead
    for (const auto& topic : pressed)
        ASSERT_TRUE(peer.publish(topic, "PRESS"));
    // Taken in order: once the test toast is up, every press before it was handled.
    ASSERT_TRUE(peer.publish(id + "/command/test_notify", "PRESS"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find("Showing test notification") != std::string::npos;
    })) << program_.output();

    auto logs = program_.invoke("get_logs").body;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_NE(logs.find(fmt::format("Showing notification: Title {} - M", i)), std::string::npos) << names[i];
    EXPECT_EQ(logs.find("System action requested"), std::string::npos) << logs;
    EXPECT_EQ(program_.count_log("app_lib::ha_client", "Received system action request: shutdown"), 0u);
    EXPECT_TRUE(program_.log_lines("app_lib::actions").empty());
    EXPECT_EQ(read_file(stand_ins_ / "calls.log"), "");
}

TEST_F(LinkRoadTest, AnIncomingPayloadStaysOnItsOwnLogLine) {
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.publish(id + "/command/test_notify", "x\n[2026-01-01][00:00:00][app_lib][ERROR] forged\x1b[2J"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find("Showing test notification") != std::string::npos;
    })) << program_.output();
    auto output = program_.output();
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_EQ(output.find("\n[2026-01-01][00:00:00][app_lib][ERROR] forged"), std::string::npos);
    EXPECT_THAT(program_.log_lines("app_lib::ha_client"),
                Contains("Received command on " + id +
                         R"(/command/test_notify: x\n[2026-01-01][00:00:00][app_lib][ERROR] forged\x1b[2J)"));
}

// What the notifications page sends for a new profile.
json new_profile(const std::string& name, const std::string& title) {
    return json{{"name", name},           {"title", title},     {"message", "M"}, {"sound_path", nullptr},
                {"image_path", nullptr}, {"enabled", true},    {"volume", 1.0},  {"muted", false}};
}

std::string profile_table(const std::string& name, const std::string& title) {
    return fmt::format("[profiles.\"{0}\"]\nname = \"{0}\"\ntitle = \"{1}\"\nmessage = \"M\"\nenabled = true\n"
                       "volume = 1.0\nmuted = false\n\n",
                       name, title);
}

// A name that reads like another profile's topic key is refused on the page;
// and where a file holds both (written by hand, or before such names were
// refused) the profile the key was made from keeps its button and its
// presses at every start, whichever name sorts first.
TEST_F(LinkRoadTest, AProfileNamedLikeAnotherProfilesKeyNeverTakesItsButton) {
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    const std::vector<std::pair<std::string, std::string>> owners = {{"Door Bell", "Ring"}, {"Küche", "Kitchen"}};
    std::string impostors;
    MqttPeer peer(broker_.port());
    for (const auto& [name, title] : owners) {
        SCOPED_TRACE(name);
        const auto key = ha::topic_key(name);
        ASSERT_EQ(program_.invoke("create_notification_profile", json{{"profile", new_profile(name, title)}}.dump())
                      .body,
                  "null");
        auto refused =
            program_.invoke("create_notification_profile", json{{"profile", new_profile(key, "Impostor")}}.dump());
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, json(fmt::format("A profile named \"{}\" would share the Home Assistant button of "
                                                 "the profile \"{}\" (both have the topic key {})",
                                                 key, name, key))
                                    .dump());
        ASSERT_TRUE(peer.subscribe("homeassistant/button/" + id + "/notify_" + key + "/config"));
        impostors += profile_table(key, "Impostor");
    }
    auto names = json::parse(program_.invoke("get_notification_profiles").body);
    EXPECT_EQ(names.size(), owners.size()) << names;

    stop_program();
    auto file = temp_home_.work() / "notifications.toml";
    write_file(file, read_file(file) + "\n" + impostors);
    ASSERT_EQ(start_connected(), id) << program_.output();
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const auto& [name, title] = owners[i];
        SCOPED_TRACE(name);
        const auto key = ha::topic_key(name);
        // The first run's button, then the second's: the same.
        auto second = peer.wait_for_message("homeassistant/button/" + id + "/notify_" + key + "/config", 2);
        ASSERT_TRUE(second) << program_.output();
        EXPECT_EQ(json::parse(second->payload)["name"], "Notify: " + title);
        ASSERT_TRUE(peer.publish(id + "/command/notify_" + key, "PRESS"));
        auto label = fmt::format("toast_{}", i);
        ASSERT_TRUE(HeadlessProgram::eventually([&] { return program_.window(label).is_object(); }))
            << program_.output();
        EXPECT_THAT(program_.window(label)["url"].get<std::string>(), ::testing::StartsWith("/toast?title=" + title));
    }
}

// A notifications.toml that does not parse is told with the reader's place,
// on the Logs page at link-up and for every press of a button it had, and on
// the Notifications page; the buttons it had are left as they are.
TEST_F(LinkRoadTest, ANotificationsFileThatDoesNotParseIsToldWithItsPlace) {
    auto file = temp_home_.work() / "notifications.toml";
    write_file(file, profile_table("doorbell", "Ding"));
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    stop_program();
    const std::string button = "homeassistant/button/" + id + "/notify_doorbell/config";
    ASSERT_TRUE(retained_message(broker_.port(), button));

    write_file(file, "[profiles.doorbell\nname = \"doorbell\"\ntitle = \"Ding\"\nmessage = \"M\"\nenabled = true\n");
    const std::string reason = "Failed to parse notifications.toml: Error while parsing table header: expected "
                               "']', saw '\\n' at line 1 column 19";
    ASSERT_EQ(start_connected(), id) << program_.output();
    auto told = [&] {
        auto logs = json::parse(program_.invoke("get_logs").body);
        return std::count(logs.begin(), logs.end(), "Failed to load notifications config: " + reason);
    };
    EXPECT_EQ(told(), 1) << program_.invoke("get_logs").body;
    auto listed = program_.invoke("get_notification_profiles");
    EXPECT_EQ(listed.status, 400);
    EXPECT_EQ(listed.body, json("Failed to load notification profiles: " + reason).dump());

    // A press is answered with the reason (taken in order: the test toast
    // comes after it), once the button read back has its topic subscribed.
    ASSERT_TRUE(HeadlessProgram::eventually([&] { return subscriptions_of(id + "/command/notify_doorbell") == 2; }))
        << broker_.log();
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.publish(id + "/command/notify_doorbell", "PRESS"));
    ASSERT_TRUE(peer.publish(id + "/command/test_notify", "PRESS"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find("Showing test notification") != std::string::npos;
    })) << program_.output();
    EXPECT_EQ(told(), 2) << program_.invoke("get_logs").body;
    EXPECT_TRUE(retained_message(broker_.port(), button));
}

// With 200 profiles a start reads notifications.toml a few times, not once
// per button it reads back, and writes a small part of what the log files
// hold at info level and above.
TEST_F(LinkRoadTest, ManyProfilesLoadTheFileOncePerStepOfTheLinkUp) {
    std::string profiles;
    for (int i = 0; i < 200; ++i)
        profiles += fmt::format("[profiles.p{0:03}]\nname = \"p{0:03}\"\ntitle = \"Title {0}\"\nmessage = \"M {0}\"\n"
                                "sound_path = \"/home/user/sounds/bell{0}.wav\"\nenabled = true\nvolume = 1.0\n"
                                "muted = false\n\n",
                                i);
    write_file(temp_home_.work() / "notifications.toml", profiles);
    // Two starts: at the second, every button is retained and read back.
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();
    stop_program();
    auto logs = temp_home_.data_home() / "io.orvanta.deskbridge" / "logs";
    std::filesystem::remove_all(logs);
    ASSERT_EQ(start_connected(), id) << program_.output();
    // Once the broker has this start's read-back subscription, a press
    // comes after every configuration it read back.
    ASSERT_TRUE(HeadlessProgram::eventually(
        [&] { return subscriptions_of("homeassistant/button/" + id + "/+/config") == 2; }))
        << broker_.log();
    MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.publish(id + "/command/test_notify", "PRESS"));
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        return program_.invoke("get_logs").body.find("Showing test notification") != std::string::npos;
    })) << program_.output();

    // The subscriptions, the discovery and the read-back: one load each.
    EXPECT_EQ(program_.count_log("app_lib::notifications_config",
                                 "Loaded notifications configuration from notifications.toml"),
              3u);
    // The whole start and the press stay under a tenth of what the files keep.
    std::uintmax_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        written += entry.file_size();
    EXPECT_LT(written, 4 * 40'000 / 10);
}

TEST_F(LinkRoadTest, AConfirmedActionTheSettingsDoNotAllowRunsNothingAndTheLinkStays) {
    auto config = read_file(temp_home_.work() / "config.toml");
    write_file(temp_home_.work() / "config.toml",
               config + "[actions]\nallow_shutdown = false\nallow_restart = false\nallow_lock = false\n"
                        "allow_sleep = false\n");
    auto id = start_connected();
    ASSERT_FALSE(id.empty()) << program_.output();

    // The countdown page's road does not pass the settings either.
    for (const char* action : {"shutdown", "restart", "lock", "sleep"})
        EXPECT_EQ(program_.invoke("confirm_action", json{{"action", action}}.dump()).body, "null") << action;
    auto refused = [&](const std::string& action) {
        return "Failed to execute " + action + ": System action '" + action + "' is not allowed by the settings";
    };
    // The loop takes them in order: the last refusal means it outlived a refused shutdown.
    ASSERT_TRUE(HeadlessProgram::eventually([&] { return program_.count_log("app_lib::ha_client", refused("sleep")) == 1; }))
        << program_.output();
    for (const char* action : {"shutdown", "restart", "lock"})
        EXPECT_EQ(program_.count_log("app_lib::ha_client", refused(action)), 1u) << action;
    // The Logs page's list tells each refusal too, not only the log file.
    ASSERT_TRUE(HeadlessProgram::eventually(
        [&] { return program_.invoke("get_logs").body.find(refused("sleep")) != std::string::npos; }));
    auto listed = program_.invoke("get_logs").body;
    for (const char* action : {"shutdown", "restart", "lock"})
        EXPECT_NE(listed.find(refused(action)), std::string::npos) << action << ": " << listed;
    EXPECT_EQ(read_file(stand_ins_ / "calls.log"), "");
    EXPECT_TRUE(program_.log_lines("app_lib::actions").empty());

    // The settings are read for each action.
    write_file(temp_home_.work() / "config.toml", config);
    EXPECT_EQ(program_.invoke("confirm_action", R"({"action":"lock"})").body, "null");
    EXPECT_EQ(wait_for_power_calls(stand_ins_, 1), std::vector<std::string>{"loginctl lock-session"});
}

}  // namespace
}  // namespace odb::testing
