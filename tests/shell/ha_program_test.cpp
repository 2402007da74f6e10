// The real program's Home Assistant link, end to end: the headless program
// against a real broker (or none), with the real pauses, a second MQTT
// client beside it and the bridge's event stream read by curl.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "ha/power_stand_ins.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HaProgramTest : public TempHomeTest {
protected:
    // Stops the curl reader first and then the program, so neither child process outlives a test,
    // even one that returned early on a failed assertion.
    void TearDown() override {
        events_.stop();
        program_.stop();
    }

    std::filesystem::path root() const { return temp_home_.root(); }

    // Writes the smallest config the program links with: a loopback broker on `port` and no
    // credentials. The test that needs a user and password writes its own file instead.
    void write_config(int port) {
        write_file(temp_home_.work() / "config.toml",
                   "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
    }

    // Starts the program (behind `prefix`, for a host name of its own) and
    // opens its event stream (`events`: as the main page does, or as a
    // script that watches every window); false when it ended first.
    bool start(const std::vector<std::string>& prefix = {}, const std::string& events = "/events?window=main") {
        // The wait below takes any non-empty bridge.json as ready. A file left by an earlier start
        // in the same fixture would otherwise be read before the new program writes its own, and
        // the loop over endings starts twice.
        std::filesystem::remove(root() / "bridge.json");  // an earlier run's
        std::filesystem::remove(root() / "events.txt");
        // The prefix goes first, so a wrapper such as `sh -c` receives the program path and its
        // flags as its own trailing arguments.
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {ODB_PROGRAM_PATH, "--headless", "--bridge-file", (root() / "bridge.json").string()});
        program_ = ChildProcess(argv, temp_home_.work(), root() / "output.log");
        // The predicate ends the wait in two ways: when the file appears, or when the program has
        // exited without writing it. A program that dies at once therefore fails within moments
        // rather than after 30 s, and the check below tells the two outcomes apart.
        bool ready = wait_until(
            [&] {
                auto text = read_file(root() / "bridge.json");
                if (text.empty())
                    return !program_.running();
                // The file is parsed without exceptions. Url and token fall back to empty strings
                // when a key is absent.
                auto file = json::parse(text, nullptr, false);
                bridge_ = {file.value("url", ""), file.value("token", "")};
                return true;
            },
            30s);
        if (!ready || !program_.running())
            return false;
        // `-sN` keeps curl silent and unbuffered, so each event reaches events.txt as it arrives.
        // The bearer token read above authorises the stream.
        events_ = ChildProcess({"curl", "-sN", "-H", "Authorization: Bearer " + bridge_.token, bridge_.url + events},
                               {}, root() / "events.txt");
        // The wait ends on the stream's ": connected" line. Once it appears, every event the
        // program sends after start returns lands in events.txt.
        return wait_until([&] { return read_file(root() / "events.txt").find(": connected") != std::string::npos; },
                          10s);
    }

    // Starts the program on `broker` and waits until the device is announced:
    // its device id, or empty (with the reason reported) when it never was.
    std::string start_linked(const MosquittoBroker& broker) {
        write_config(broker.port());
        if (!start()) {
            // output.log holds the program's own output, which is the only trace left when it
            // never came up.
            ADD_FAILURE() << read_file(root() / "output.log");
            return {};
        }
        if (!wait_until([&] { return has_log("Device should now appear in Home Assistant!"); }, 20s)) {
            ADD_FAILURE() << json(logs()).dump();
            return {};
        }
        // This relies on the first log line being "Device ID: ..." and cuts off that prefix.
        // device_id() searches all lines instead.
        return logs()[0].substr(std::string("Device ID: ").size());
    }

    // get_logs answers with a JSON array of strings. Any other reply gives an empty list, so the
    // polling predicates simply try again rather than throw.
    std::vector<std::string> logs() const {
        auto reply = json::parse(bridge_.invoke("get_logs").body, nullptr, false);
        return reply.is_array() ? reply.get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    bool has_log(const std::string& line) const {
        auto all = logs();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Each matching line adds the bool `true`, that is 1, to the count.
    std::size_t count_logs_starting(const std::string& start) const {
        std::size_t n = 0;
        for (const auto& line : logs())
            n += line.starts_with(start);
        return n;
    }
    // The 11 is the length of "Device ID: ", so the returned text is the id alone.
    std::string device_id() const {
        for (const auto& line : logs())
            if (line.starts_with("Device ID: "))
                return line.substr(11);
        return {};
    }
    // The data of every event of one name, in order.
    std::vector<std::string> events(const std::string& name) const {
        // The stream's text is read line by line. Only the "data: " line directly after an "event:
        // <name>" line counts, and its first 6 characters, "data: ", are dropped.
        std::vector<std::string> found;
        std::istringstream text(read_file(root() / "events.txt"));
        std::string marker = "event: " + name;
        for (std::string line; std::getline(text, line);)
            if (line == marker && std::getline(text, line) && line.starts_with("data: "))
                found.push_back(line.substr(6));
        return found;
    }

    // The program and the curl reader of its event stream are both started by start() and stopped
    // in TearDown.
    ChildProcess program_;
    ChildProcess events_;
    // Holds the url and token taken from bridge.json. invoke() and post() use them for every
    // bridge call.
    Bridge bridge_;
};

TEST_F(HaProgramTest, ABrokerDownAtStartGetsFiveAttemptsOneMqttErrorAndTheDeviceOnceItIsUp) {
    // A PC that starts before its network: the broker's port answers nothing yet.
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    broker.stop();
    write_config(broker.port());
    // Taken before start, so the elapsed time below covers every connection attempt.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start()) << read_file(root() / "output.log");
    std::string last = "Failed to connect after 5 attempts. Check credentials and broker address.";
    ASSERT_TRUE(wait_until([&] { return has_log(last); }, 30s)) << json(logs()).dump();
    // Four pauses of 2 s lie between the five attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
    // The error reaches the event stream as well as the Logs page.
    ASSERT_TRUE(wait_until([&] { return !events("mqtt-error").empty(); }, 10s));

    std::vector<std::string> attempts;
    for (const auto& line : logs())
        if (line.starts_with("Connection error"))
            attempts.push_back(line);
    ASSERT_GE(attempts.size(), 5u);
    attempts.resize(5);  // the first of the later ones may be there already
    std::vector<std::string> expected;
    for (int n = 1; n <= 5; ++n)
        expected.push_back("Connection error (attempt " + std::to_string(n) + "): Connection refused (os error 111)");
    EXPECT_EQ(attempts, expected);
    // This is the exact JSON body the status command returns while the broker refuses connections.
    std::string not_connected = R"x({"connected":false,"message":"Not connected: Connection refused (os error 111)"})x";
    EXPECT_TRUE(wait_until([&] { return bridge_.invoke("get_connection_status").body == not_connected; }, 10s))
        << bridge_.invoke("get_connection_status").body;
    EXPECT_TRUE(wait_until([&] { return !events("connection-status-changed").empty(); }, 10s));
    // The first status change the stream carries is this "not connected" one.
    EXPECT_EQ(events("connection-status-changed").front(), not_connected);
    // After the five quick attempts, the program keeps retrying every 10 s.
    EXPECT_TRUE(has_log("Trying to connect again in 10 s")) << json(logs()).dump();
    // Waits for the link instead of failing with a closed channel.
    EXPECT_EQ(bridge_.invoke("show_notification",
                             R"({"title":"Early","message":"Before the broker","volume":1,"muted":false})")
                  .body,
              "null");

    // The program's config still names this port. It links on a later retry, and the 60 s wait
    // leaves room for several 10 s pauses.
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(wait_until([&] { return has_log("Device should now appear in Home Assistant!"); }, 60s))
        << json(logs()).dump();
    EXPECT_EQ(bridge_.invoke("get_connection_status").body,
              R"({"connected":true,"message":"Connected to Home Assistant"})");
    // The five refused attempts, plus the later retries, produced exactly one mqtt-error event.
    EXPECT_EQ(events("mqtt-error"),
              std::vector<std::string>{
                  R"x("MQTT error: Failed to connect to MQTT broker: Connection refused (os error 111)")x"});
}

TEST_F(HaProgramTest, ComesUpAsTheMachinesDeviceAndAnswersAPress) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    write_config(broker.port());
    // A host name of its own, with its domain and a space.
    std::vector<std::string> own_host = {
        "unshare", "-u", "sh", "-c", R"(echo "My Desktop.lan" > /proc/sys/kernel/hostname && exec "$0" "$@")"};
    // This probes whether `unshare -u` works here at all before the test relies on it.
    if (run_and_capture({"unshare", "-u", "true"}) == std::nullopt)
        GTEST_SKIP() << "no UTS namespaces here";
    ASSERT_TRUE(start(own_host)) << read_file(root() / "output.log");
    ASSERT_TRUE(wait_until([&] { return has_log("Device should now appear in Home Assistant!"); }, 20s))
        << json(logs()).dump();
    // The host name "My Desktop.lan" gives "pc_my_desktop": the domain is dropped, the text is
    // lower-cased, the space becomes "_", and "pc_" is prefixed.
    EXPECT_EQ(logs()[0], "Device ID: pc_my_desktop");
    EXPECT_EQ(bridge_.invoke("get_connection_status").body,
              R"({"connected":true,"message":"Connected to Home Assistant"})");

    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.subscribe("homeassistant/button/pc_my_desktop/shutdown/config"));
    ASSERT_TRUE(peer.subscribe("pc_my_desktop/state"));
    // The discovery config is expected to arrive after the subscription, and it names the device
    // shown by its `device` block.
    auto button = peer.wait_for_message("homeassistant/button/pc_my_desktop/shutdown/config");
    ASSERT_TRUE(button);
    EXPECT_NE(button->payload.find(R"("device":{"identifiers":["pc_my_desktop"],"manufacturer":"Deskhand Works",)"
                                   R"("model":"Desktop Computer","name":"PC My Desktop")"),
              std::string::npos)
        << button->payload;
    auto online = peer.wait_for_message("pc_my_desktop/state");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");

    // This publishes a shutdown command as the button press would.
    ASSERT_TRUE(peer.publish("pc_my_desktop/command/shutdown", "shutdown"));
    ASSERT_TRUE(wait_until([&] { return !events("show-countdown").empty(); }, 10s));
    // The command shows a 10 s countdown and nothing more. The event list holds this single entry.
    EXPECT_EQ(events("show-countdown"), std::vector<std::string>{R"({"action":"shutdown","duration":10})"});
    // The log lines and their events may follow the countdown's event.
    EXPECT_TRUE(wait_until([&] { return has_log("System action requested: shutdown"); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            auto messages = events("log-message");
            return std::find(messages.begin(), messages.end(),
                             R"("Received command on pc_my_desktop/command/shutdown: shutdown")") != messages.end();
        },
        10s));

    // However the program ends, Home Assistant learns that the PC is offline.
    EXPECT_EQ(bridge_.post("/tray/menu/quit").status, 200);
    EXPECT_EQ(program_.wait_for_exit(10s), 0);
    // After the "online" already read, the next state message on this topic must be "offline".
    auto offline = peer.wait_for_message("pc_my_desktop/state", 2);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->payload, "offline");
}

TEST_F(HaProgramTest, EveryEndingLeavesOfflineRetainedAfterACleanDisconnect) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // Each case ends the running program in one way: by the tray's Quit, or by a plain SIGTERM.
    const Case cases[] = {
        {"Quit", [this] { EXPECT_EQ(bridge_.post("/tray/menu/quit").status, 200); }},
        {"SIGTERM", [this] { EXPECT_EQ(::kill(program_.pid(), SIGTERM), 0); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a new broker, so one case's retained state and broker log cannot satisfy
        // the next.
        MosquittoBroker broker;
        ASSERT_TRUE(broker.started()) << broker.log();
        auto device_id = start_linked(broker);
        ASSERT_FALSE(device_id.empty());

        test.end();
        // Both ways of ending must give exit code 0.
        EXPECT_EQ(program_.wait_for_exit(10s), 0);
        // The broker saw a DISCONNECT, so it never sent the last will.
        EXPECT_TRUE(wait_until(
            [&] { return broker.log().find("Client " + device_id + " disconnected.") != std::string::npos; }, 5s))
            << broker.log();
        // The state is read from the broker after the program is gone. The "offline" was therefore
        // published as a retained message before the disconnect.
        auto state = retained_message(broker.port(), device_id + "/state");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->payload, "offline");
        // This ends the old event stream before the next case's start() assigns a new reader.
        events_.stop();
    }
}

TEST_F(HaProgramTest, AQuickActionWhileUnlinkedSaysOnTheLogsPageThatItWasNotSent) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    // With the broker stopped, the program cannot link during this test.
    broker.stop();
    write_config(broker.port());
    ASSERT_TRUE(start()) << read_file(root() / "output.log");
    // Any log line shows the program is running and answering get_logs.
    ASSERT_TRUE(wait_until([&] { return !logs().empty(); }, 10s));

    auto reply = bridge_.invoke("send_trigger", R"({"trigger":"user_active"})");
    // The refusal comes back as a 400 whose body is the JSON string of the reason.
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"("Trigger not sent: Home Assistant is not linked")");
    EXPECT_TRUE(has_log("Trigger not sent: user_active (Home Assistant is not linked)")) << json(logs()).dump();
    EXPECT_FALSE(has_log("Trigger sent: user_active")) << json(logs()).dump();
}

TEST_F(HaProgramTest, ProfilesNamedWithWildcardsGetButtonsAndASecondCreateOfANameIsRefused) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    auto device_id = start_linked(broker);
    ASSERT_FALSE(device_id.empty());

    MqttPeer peer(broker.port());
    // The "+" level matches every button config this device announces.
    ASSERT_TRUE(peer.subscribe("homeassistant/button/" + device_id + "/+/config"));
    // Builds a profile with fixed fields, varying only name and title. A "null" body means the
    // create succeeded.
    auto create = [&](const std::string& name, const std::string& title) {
        json profile = {{"name", name},   {"title", title},  {"message", "m"}, {"sound_path", nullptr},
                        {"enabled", true}, {"volume", 1},     {"muted", false}};
        return bridge_.invoke("create_notification_profile", json{{"profile", profile}}.dump());
    };
    // "+" and "#" are MQTT wildcards. The names must still yield valid topics.
    EXPECT_EQ(create("a+b", "Plus").body, "null");
    EXPECT_EQ(create("#1", "Hash").body, "null");

    // Home Assistant takes a discovery topic and a command topic only of this form.
    const std::regex discovery_topic("homeassistant/button/[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+/config");
    const std::regex command_topic(R"("command_topic":"[a-zA-Z0-9_-]+/command/notify_[a-zA-Z0-9_-]+")");
    for (const char* title : {"Plus", "Hash"}) {
        std::string shown = std::string(R"("name":"Notify: )") + title + "\"";
        std::optional<MqttPeer::Message> button;
        // wait_for hands over every message received so far. The last payload showing this title
        // is kept as `button`.
        ASSERT_TRUE(peer.wait_for([&](const std::vector<MqttPeer::Message>& messages) {
            for (const auto& message : messages)
                if (message.payload.find(shown) != std::string::npos)
                    button = message;
            return button.has_value();
        })) << title;
        EXPECT_TRUE(std::regex_match(button->topic, discovery_topic)) << button->topic;
        EXPECT_TRUE(std::regex_search(button->payload, command_topic)) << button->payload;
    }
    // The broker kept the program's connection (a wildcard in a topic would have ended it).
    EXPECT_EQ(bridge_.invoke("get_connection_status").body,
              R"({"connected":true,"message":"Connected to Home Assistant"})");

    // A second create under a taken name is refused and the first profile kept.
    auto again = create("a+b", "Replaced");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"("A profile named \"a+b\" already exists")");
    auto profiles = json::parse(bridge_.invoke("get_notification_profiles").body);
    // The list holds just the two created profiles. The entry named "a+b" still has its first
    // title.
    ASSERT_EQ(profiles.size(), 2u) << profiles.dump();
    EXPECT_EQ(profiles[1]["name"], "a+b");
    EXPECT_EQ(profiles[1]["title"], "Plus");

    // Linked, a quick action goes out.
    ASSERT_TRUE(peer.subscribe(device_id + "/trigger/user_active"));
    // Linked, the same command that answered 400 in the unlinked test now answers with this body.
    EXPECT_EQ(bridge_.invoke("send_trigger", R"({"trigger":"user_active"})").body, R"("Sent trigger: user_active")");
    EXPECT_TRUE(peer.wait_for_message(device_id + "/trigger/user_active"));
    EXPECT_TRUE(has_log("Trigger sent: user_active"));
}

// The broker's password changed under a running program: each reconnection
// is refused, and the Logs page says why, as for the first connection,
// without a line for every attempt.
TEST_F(HaProgramTest, AfterADropTheLogsPageKeepsTellingWhyTheLinkIsNotBack) {
    MosquittoBroker broker({"pc", "old secret"});
    ASSERT_TRUE(broker.started()) << broker.log();
    // The config carries the broker's current credentials.
    write_file(temp_home_.work() / "config.toml",
               "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                   "\nusername = \"pc\"\npassword = \"old secret\"\n");
    ASSERT_TRUE(start()) << read_file(root() / "output.log");
    ASSERT_TRUE(wait_until([&] { return has_log("Device should now appear in Home Assistant!"); }, 60s))
        << json(logs()).dump();

    // The password file is rewritten in plain text. `mosquitto_passwd -U` then hashes it in place,
    // and the restart below makes the broker load the new password, which drops the program's
    // connection.
    write_file(broker.folder() / "passwords", "pc:new secret\n");
    int code = -1;
    run_and_capture({"mosquitto_passwd", "-U", (broker.folder() / "passwords").string()}, &code);
    ASSERT_EQ(code, 0);
    broker.stop();
    ASSERT_TRUE(broker.start()) << broker.log();

    const std::string refused = "Connection Refused: not authorised.";
    // Reconnecting with the old password is refused as not authorised.
    ASSERT_TRUE(wait_until([&] { return has_log("Connection error (attempt 1): " + refused); }, 30s))
        << json(logs()).dump();
    EXPECT_TRUE(has_log("Lost the connection to the MQTT broker: Connection lost")) << json(logs()).dump();
    // Attempts come every 5 s; a repeated reason is told again at attempts 2, 4, 8, ...
    ASSERT_TRUE(wait_until([&] { return has_log("Connection error (attempt 4): " + refused); }, 60s))
        << json(logs()).dump();
    // Attempt 2 is logged, being a power of two.
    EXPECT_TRUE(has_log("Connection error (attempt 2): " + refused));
    // Attempt 3 repeats the same reason and is left out of the Logs page.
    EXPECT_EQ(count_logs_starting("Connection error (attempt 3)"), 0u) << json(logs()).dump();
    // Neither the old nor the new password appears in the program's output.
    EXPECT_EQ(read_file(root() / "output.log").find("secret"), std::string::npos);
}

// A broker that refuses the client id (MQTT 3.1.1 promises only 23
// characters; the id is "pc_" and the host name): the Logs page names it.
TEST_F(HaProgramTest, AnIdentifierRejectedNamesTheClientId) {
    // Answers every CONNECT with return code 2, as such a broker does.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves the port at 0, so bind takes any free port. getsockname then reads
    // back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // Tells the accepting thread to stop. Shutting the listener down below makes the blocked
    // accept fail, and the thread returns.
    std::atomic<bool> ending = false;
    std::thread broker([&] {
        while (!ending) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;
            char connect[512];
            // The reply is sent only after a read of the client's first packet returns some bytes.
            // Each connection is closed right after.
            if (::read(client, connect, sizeof connect) > 0) {
                const unsigned char refusal[] = {0x20, 0x02, 0x00, 0x02};
                (void)!::write(client, refusal, sizeof refusal);
            }
            ::close(client);
        }
    });
    // The port is converted from network order before going into the config.
    write_config(ntohs(address.sin_port));
    ASSERT_TRUE(start()) << read_file(root() / "output.log");
    // The "Device ID" line is logged before any connection attempt, so it is already there when
    // start returns.
    auto id = device_id();
    ASSERT_FALSE(id.empty()) << json(logs()).dump();
    // The expected line names the id and its length. For example, "pc_my_desktop" would give "(13
    // characters)".
    auto expected = "Connection error (attempt 1): Connection Refused: identifier rejected. The broker refused the "
                    "client id " + id + " (" + std::to_string(id.size()) + " characters)";
    EXPECT_TRUE(wait_until([&] { return has_log(expected); }, 30s)) << json(logs()).dump();
    // The program is stopped first, so no new connection arrives while the listener shuts down.
    // Then the thread is woken and joined.
    program_.stop();
    ending = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    broker.join();
}

TEST_F(HaProgramTest, AStartWithoutConfigTomlSaysSoWithTheFolder) {
    // Without config.toml, the program falls back to its default configuration.
    std::filesystem::remove(temp_home_.work() / "config.toml");
    ASSERT_TRUE(start()) << read_file(root() / "output.log");
    auto expected = "config.toml not found in " + temp_home_.work().string() +
                    ", using default configuration (see config.example.toml)";
    EXPECT_TRUE(wait_until([&] { return has_log(expected); }, 10s)) << json(logs()).dump();
    // The same line is also written to the program's own output.
    EXPECT_NE(read_file(root() / "output.log").find(expected), std::string::npos);
}

// Headless, a power request reaches only an open main page; with none open
// it is dropped, and the Logs page says so.
TEST_F(HaProgramTest, APowerRequestThatNoMainPageCanShowIsDroppedAndSaysSo) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    write_config(broker.port());
    install_power_stand_ins(temp_home_, root() / "bin");
    // "/events" without a window opens a stream that watches every window. It does not count as an
    // open main page.
    ASSERT_TRUE(start({}, "/events")) << read_file(root() / "output.log");
    ASSERT_TRUE(wait_until([&] { return has_log("Device should now appear in Home Assistant!"); }, 60s))
        << json(logs()).dump();
    auto id = device_id();

    MqttPeer peer(broker.port());
    // This sends a restart command while no main page is open.
    ASSERT_TRUE(peer.publish(id + "/command/restart", "PRESS"));
    const std::string dropped = "System action 'restart' dropped: no main page is open to show its countdown";
    ASSERT_TRUE(wait_until([&] { return has_log(dropped); }, 10s)) << json(logs()).dump();
    EXPECT_TRUE(has_log("System action requested: restart"));
    EXPECT_TRUE(events("show-countdown").empty());

    // With the main page open, the next request reaches it.
    ChildProcess main_page({"curl", "-sN", "-H", "Authorization: Bearer " + bridge_.token,
                            bridge_.url + "/events?window=main"},
                           {}, root() / "main-events.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(root() / "main-events.txt").find(": connected") != std::string::npos; },
                           10s));
    ASSERT_TRUE(peer.publish(id + "/command/restart", "PRESS"));
    // events() reads the every-window stream, which also receives the countdown shown on the main
    // page.
    EXPECT_TRUE(wait_until([&] { return !events("show-countdown").empty(); }, 10s)) << json(logs()).dump();
    // Only the first request was dropped.
    EXPECT_EQ(count_logs_starting("System action 'restart' dropped"), 1u);
    // No power command ran in either case; the request only showed a countdown.
    EXPECT_EQ(read_file(root() / "bin" / "calls.log"), "");
}

}  // namespace
}  // namespace odb::testing
