// The stream commands as the router runs them, against an in-process
// headless shell: the stream window's record, the relay's configuration and
// the refused addresses, and the external players as stand-in programs on a
// private PATH that record their arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "core/file_descriptor.h"
#include "core/log.h"
#include "platform/process_facts.h"
#include "platform/session_process.h"
#include "support/address_logins.h"
#include "support/headless_shell_test.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"
#include "vcam/stream/go2rtc_relay.h"
#include "vcam/stream/relay_listeners.h"
#include "vcam/stream/stream_commands.h"
#include "vcam/stream/stream_url.h"
#include "vcam/stream/stream_window.h"

namespace odb::vcam {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

mode_t mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// What /proc says of a process now; none once it is gone or when it
// cannot be read.
struct ProcessIdentity {
    std::uint64_t start_time = 0;
    pid_t group = -1;
    std::vector<std::string> arguments;
};
std::optional<ProcessIdentity> process_identity(pid_t pid) {
    auto stat = platform::read_process_stat(pid);
    auto arguments = platform::read_process_arguments(pid);
    if (!stat || stat->ended() || !arguments)
        return std::nullopt;
    return ProcessIdentity{stat->start_time, stat->group, std::move(*arguments)};
}

// Kills a child of the test (with its group) and reaps it however the test
// leaves, so that no stand-in relay outlives a failed assertion.
struct EndedAtExit {
    const platform::Process& process;
    ~EndedAtExit() {
        process.kill();
        (void)process.wait();
    }
};

// The configuration around one quoted source, as go2rtc gets it.
std::string config_for(const std::string& quoted_source) {
    return "streams:\n  camera: \"" + quoted_source +
           "\"\n\napi:\n  listen: \"127.0.0.1:1984\"\n  allow_paths:\n    - \"/\"\n    - \"/api/ws\"\n\n"
           "rtsp:\n  listen: \"\"\n\nrtmp:\n  listen: \"\"\n\n"
           "webrtc:\n  listen: \"127.0.0.1:8555\"\n  candidates:\n    - \"127.0.0.1:8555\"\n\n"
           "srtp:\n  listen: \"\"\n\n"
           "log:\n  level: debug";
}

TEST(RelayConfig, IsTheStreamAndOnlyTheListenersThePageUses) {
    EXPECT_EQ(go2rtc_config_text("rtsp://192.0.2.7/live"),
              "streams:\n"
              "  camera: \"rtsp://192.0.2.7/live\"\n"
              "\n"
              "api:\n"
              "  listen: \"127.0.0.1:1984\"\n"
              "  allow_paths:\n"
              "    - \"/\"\n"
              "    - \"/api/ws\"\n"
              "\n"
              "rtsp:\n"
              "  listen: \"\"\n"
              "\n"
              "rtmp:\n"
              "  listen: \"\"\n"
              "\n"
              "webrtc:\n"
              "  listen: \"127.0.0.1:8555\"\n"
              "  candidates:\n"
              "    - \"127.0.0.1:8555\"\n"
              "\n"
              "srtp:\n"
              "  listen: \"\"\n"
              "\n"
              "log:\n"
              "  level: debug");

    struct Case {
        std::string url;
        std::string quoted;
    };
    const Case cases[] = {
        {"rtsp://user:p%40ss@cam.local:554/Streaming/101?x=1&y=2#f", "rtsp://user:p%40ss@cam.local:554/Streaming/101?x=1&y=2#f"},
        {"RTSPS://cam.local/live", "rtspx://cam.local/live"},
        {"rtsps://cam.local/live", "rtspx://cam.local/live"},
        {"rtspx://cam.local/live", "rtspx://cam.local/live"},
        {"http://cam.local/mjpeg", "http://cam.local/mjpeg"},
        // Nothing can end the quoted text or start a line of its own.
        {"rtsp://h/a\"\nlog:\n  level: trace", "rtsp://h/a\\\"\\nlog:\\n  level: trace"},
        {"rtsp://h/back\\slash", "rtsp://h/back\\\\slash"},
        {std::string("rtsp://h/\t\r\x01\x1b\x7f", 14) + std::string(1, '\0') + "z", "rtsp://h/\\t\\r\\x01\\x1B\\x7F\\0z"},
        {"rtsp://h/\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9|\xEF\xBB\xBF|\xC3\xA9", "rtsp://h/\\x85|\\L|\\P|\\uFEFF|\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(go2rtc_config_text(relay_source_url(c.url)), config_for(c.quoted)) << c.url;
}

TEST(StreamWindowAddress, IsTheStreamPageWithTheAddressEncoded) {
    EXPECT_EQ(stream_page_address("rtsp://192.0.2.7/live 1"), "/stream?url=rtsp%3A%2F%2F192.0.2.7%2Flive%201");
    EXPECT_EQ(stream_page_address(""), "/stream?url=");
    EXPECT_EQ(stream_page_address("http://h/a?b=c&d=%41#e~\xC3\xA9"), "/stream?url=http%3A%2F%2Fh%2Fa%3Fb%3Dc%26d%3D%2541%23e~%C3%A9");
}

class StreamCommandsTest : public testing::HeadlessShellTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        fs::create_directories(bin_);
        // Only the test's own programs: a real player of the machine never starts.
        temp_home_.set_env("PATH", bin_.string());
        register_stream_commands(registry_, shared_, folders_);
    }

    // A relay a failing test left running must not hold port 1984 for the next.
    void TearDown() override {
        if (auto relay = std::exchange(*shared_.go2rtc_process->lock(), std::nullopt)) {
            relay->kill();
            (void)relay->wait();
        }
        HeadlessShellTest::TearDown();
    }

    std::string call(const std::string& name, const std::string& arguments = "{}") {
        const auto* command = registry_.find(name);
        if (!command)
            return "unknown";
        auto reply = command->body(*app_, app::Arguments(arguments, name));
        return reply ? *reply : "error: " + reply.error().message();
    }
    static std::string url_argument(const std::string& key, const std::string& url) {
        return nlohmann::json{{key, url}}.dump();
    }

    // The stand-in relay as go2rtc on the private PATH, recording to relay_record_.
    void install_relay() {
        fs::copy_file(ODB_STAND_IN_GO2RTC, bin_ / "go2rtc", fs::copy_options::overwrite_existing);
        temp_home_.set_env("ODB_RELAY_RECORD", relay_record_.string());
        temp_home_.set_env("ODB_RELAY_TOKEN", relay_token_);
    }
    fs::path relay_config() const { return temp_home_.runtime_dir() / "io.orvanta.deskbridge" / "go2rtc_config.yaml"; }

    // A player stand-in: writes its arguments, one a line, to NAME.args beside it.
    fs::path install_player(const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        auto path = folder / name;
        testing::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                                  "/bin/mv \"$0.args.tmp\" \"$0.args\"\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::vector<std::string> wait_for_arguments(const fs::path& player) {
        auto record = fs::path(player.string() + ".args");
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(record); })) << record;
        return lines_of(testing::read_file(record));
    }

    nlohmann::json windows() {
        testing::Bridge bridge{shell_->bridge_url(), shell_->bridge_token()};
        return nlohmann::json::parse(bridge.get("/windows").body);
    }

    log::ScopedCapture capture_;
    Runtime runtime_{2};
    VcamShared shared_;
    fs::path bin_ = temp_home_.root() / "bin";
    fs::path relay_record_ = temp_home_.root() / "relay.log";
    std::string relay_token_ = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    PlayerFolders folders_{.program_folders = {temp_home_.root() / "usr-bin", temp_home_.root() / "snap-bin"},
                           .flatpak_folders = {temp_home_.root() / "flatpak-system", temp_home_.root() / "flatpak-user"}};
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
};

TEST_F(StreamCommandsTest, TheStreamWindowOpensOnceOnTheConfiguredAddressAndClosesByRequest) {
    testing::write_file(temp_home_.work() / "config.toml", "[camera]\nstream_url = \"rtsp://192.0.2.7/live 1\"\n");
    std::vector<std::string> close_requests;
    shell_->on_window_event(kStreamWindowLabel, [&](const std::string& label, platform::WindowEvent& event) {
        if (event.kind == platform::WindowEventKind::close_requested)
            close_requests.push_back(label);
    });

    EXPECT_EQ(call("close_stream_window"), "null") << "no window is no error";
    EXPECT_EQ(call("show_stream_window"), "null");
    auto records = windows();
    ASSERT_EQ(records.size(), 1u);
    const auto& window = records[0];
    EXPECT_EQ(window["label"], "stream");
    EXPECT_EQ(window["url"], "/stream?url=rtsp%3A%2F%2F192.0.2.7%2Flive%201");
    EXPECT_EQ(window["title"], "Camera Stream");
    EXPECT_EQ(window["options"]["innerSize"], (nlohmann::json{{"width", 800.0}, {"height", 600.0}}));
    EXPECT_EQ(window["options"]["minSize"], (nlohmann::json{{"width", 400.0}, {"height", 300.0}}));
    EXPECT_EQ(window["options"]["position"], nullptr);
    EXPECT_EQ(window["options"]["decorations"], false);
    EXPECT_EQ(window["options"]["resizable"], true);
    EXPECT_EQ(window["options"]["transparent"], true);
    EXPECT_EQ(window["options"]["alwaysOnTop"], false);
    EXPECT_EQ(window["options"]["skipTaskbar"], false);
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["focused"], true);

    // A second show keeps the window and its page, whatever the file says now.
    testing::write_file(temp_home_.work() / "config.toml", "[camera]\nstream_url = \"http://elsewhere/\"\n");
    EXPECT_EQ(call("show_stream_window"), "null");
    records = windows();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["url"], "/stream?url=rtsp%3A%2F%2F192.0.2.7%2Flive%201");

    EXPECT_EQ(call("close_stream_window"), "null");
    EXPECT_THAT(close_requests, ElementsAre("stream"));
    EXPECT_TRUE(testing::wait_until([&] { return windows().empty(); }));
    EXPECT_THAT(capture_->texts("app_lib"),
                ElementsAre("Closing stream window", "Opening stream window", "Opening stream window",
                            "Stream window already exists, bringing to front", "Closing stream window"));

    // Without a stream address the page gets an empty one; an unreadable file is the error.
    fs::remove(temp_home_.work() / "config.toml");
    EXPECT_EQ(call("show_stream_window"), "null");
    EXPECT_EQ(windows().at(0)["url"], "/stream?url=");
    ASSERT_TRUE(shell_->close_window(kStreamWindowLabel));
    testing::write_file(temp_home_.work() / "config.toml", "[camera\n");
    EXPECT_EQ(call("show_stream_window"), "error: Failed to load config: Failed to parse config.toml");
    EXPECT_TRUE(windows().empty());
}

TEST_F(StreamCommandsTest, TheRelayIsGivenOnlyCameraAddresses) {
    const std::pair<std::string, std::string> refused[] = {
        {"exec:ffmpeg -i rtsp://admin:secret@cam/live -f rtsp {output}",
         "exec:ffmpeg -i rtsp://***@cam/live -f rtsp {output}"},
        {"ffmpeg:rtsp://admin:secret@cam/live#video=h264", "ffmpeg:rtsp://***@cam/live#video=h264"},
        {"ftp://admin:Pa?ss@cam.local/s", "ftp://***@cam.local/s"},
        {"ftp://admin:Pa/ss@cam.local/s", "ftp://***@cam.local/s"},
        {"FTP://admin:Pa#ss@[fe80::1]:21/s", "FTP://***@[fe80::1]:21/s"},
        {"Connecting rtsp://cam.local:554 failed; the help desk is help@example.org/contact",
         "Connecting rtsp://cam.local:554 failed; the help desk is help@example.org/contact"},
        {"echo:/bin/sh -c id", "echo:/bin/sh -c id"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"rtmp://cam/live", "rtmp://cam/live"},
        {"rtsp:/cam/live", "rtsp:/cam/live"},
        {" rtsp://cam/live", " rtsp://cam/live"},
        {"cam.local/live", "cam.local/live"},
        {"", ""},
    };
    for (const auto& [url, masked] : refused) {
        EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", url)), "error: Unsupported stream URL: " + masked)
            << url;
    }
    EXPECT_FALSE(shared_.go2rtc_process->lock()->has_value());
    EXPECT_FALSE(fs::exists(temp_home_.runtime_dir() / "io.orvanta.deskbridge" / "go2rtc_config.yaml"));
    // Logged masked too.
    EXPECT_EQ(capture_->texts("app_lib").front(),
              "Starting go2rtc stream for URL: exec:ffmpeg -i rtsp://***@cam/live -f rtsp {output}");
    EXPECT_EQ(call("stop_go2rtc_stream"), "null");
    EXPECT_EQ(capture_->texts("app_lib").back(), "No go2rtc process to stop");
    EXPECT_EQ(call("start_go2rtc_stream"), "error: invalid args `rtspUrl` for command `start_go2rtc_stream`: command "
                                           "start_go2rtc_stream missing required key rtspUrl");
}

TEST(RelayConfigFile, IsWrittenPrivatelyInTheRuntimeFolder) {
    testing::TempHome home;
    auto written = write_go2rtc_config("rtsp://admin:secret@cam/live");
    ASSERT_TRUE(written) << written.error().full_text();
    auto folder = home.runtime_dir() / "io.orvanta.deskbridge";
    EXPECT_EQ(*written, folder / "go2rtc_config.yaml");
    EXPECT_EQ(testing::read_file(*written), go2rtc_config_text("rtsp://admin:secret@cam/live"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(*written), 0600u);

    // Every start rewrites it whole, and no temporary file stays beside it.
    ASSERT_TRUE(write_go2rtc_config("rtsp://cam/other"));
    EXPECT_EQ(testing::read_file(*written), go2rtc_config_text("rtsp://cam/other"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("go2rtc_config.yaml"));

    // A folder of another kind in its place is refused, never written into.
    fs::remove_all(folder);
    fs::create_symlink(home.root(), folder);
    EXPECT_FALSE(write_go2rtc_config("rtsp://cam/live"));
    EXPECT_FALSE(fs::exists(home.root() / "go2rtc_config.yaml"));
}

// Whether something other than a relay of these tests holds the relay's port.
bool relay_port_taken() {
    FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int reuse = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1984);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
}

#define SKIP_IF_RELAY_PORT_TAKEN()                                                        \
    if (relay_port_taken())                                                               \
        GTEST_SKIP() << "127.0.0.1:1984 is held by another program on this machine"

// The relay's record lines once its listener is settled ("serving" or "busy").
std::vector<std::string> wait_for_relay_record(const fs::path& record, std::size_t relays) {
    std::vector<std::string> lines;
    EXPECT_TRUE(testing::wait_until([&] {
        lines = lines_of(testing::read_file(record));
        return std::ranges::count_if(lines, [](const std::string& line) {
                   return line == "serving" || line == "busy";
               }) == static_cast<std::ptrdiff_t>(relays);
    }));
    return lines;
}

TEST_F(StreamCommandsTest, TheRelayRunsUntilTheNextStartOrTheStop) {
    SKIP_IF_RELAY_PORT_TAKEN();
    install_relay();
    auto relay_program = bin_ / "go2rtc";
    const auto& record = relay_record_;
    const auto config = relay_config();

    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "RTSPS://admin:secret@192.0.2.7/live")),
              "\"ws://127.0.0.1:1984/api/ws?src=camera\"");
    std::optional<platform::Process> first = *shared_.go2rtc_process->lock();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->running());
    EXPECT_EQ(testing::read_file(config), config_for("rtspx://admin:secret@192.0.2.7/live"));
    auto lines = wait_for_relay_record(record, 1);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "pid " + std::to_string(first->pid()));
    EXPECT_EQ(lines[1], "arg -config");
    EXPECT_EQ(lines[2], "arg " + config.string());
    EXPECT_THAT(capture_->texts("app_lib"),
                ElementsAre("Starting go2rtc stream for URL: RTSPS://***@192.0.2.7/live",
                            "Found go2rtc at: \"" + relay_program.string() + "\"",
                            "Created go2rtc config at: \"" + config.string() + "\"",
                            "go2rtc process started with PID: " + std::to_string(first->pid()),
                            "go2rtc WebSocket URL: ws://127.0.0.1:1984/api/ws?src=camera"));
    EXPECT_EQ(lines[3], "serving");

    // The next start ends the first relay before it starts its own.
    capture_->clear();
    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "http://192.0.2.7/mjpeg")),
              "\"ws://127.0.0.1:1984/api/ws?src=camera\"");
    EXPECT_FALSE(first->running());
    std::optional<platform::Process> second = *shared_.go2rtc_process->lock();
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid(), first->pid());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(capture_->texts("app_lib").at(1), "Stopping existing go2rtc process");
    EXPECT_EQ(testing::read_file(config), config_for("http://192.0.2.7/mjpeg"));
    wait_for_relay_record(record, 2);

    capture_->clear();
    EXPECT_EQ(call("stop_go2rtc_stream"), "null");
    EXPECT_FALSE(second->running());
    EXPECT_FALSE(shared_.go2rtc_process->lock()->has_value());
    EXPECT_THAT(capture_->texts("app_lib"),
                ElementsAre("Stopping go2rtc stream", "Killing go2rtc process", "go2rtc process stopped"));

    // A start that cannot find the relay still ends the one that ran, and writes nothing.
    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "rtsp://192.0.2.7/a")),
              "\"ws://127.0.0.1:1984/api/ws?src=camera\"");
    std::optional<platform::Process> third = *shared_.go2rtc_process->lock();
    ASSERT_TRUE(third);
    fs::remove(relay_program);
    auto missing = call("start_go2rtc_stream", url_argument("rtspUrl", "rtsp://192.0.2.7/b"));
    EXPECT_THAT(missing, ::testing::StartsWith("error: go2rtc"));
    EXPECT_FALSE(third->running());
    EXPECT_FALSE(shared_.go2rtc_process->lock()->has_value());
    EXPECT_EQ(testing::read_file(config), config_for("rtsp://192.0.2.7/a"));
}

TEST_F(StreamCommandsTest, TheRelayListensOnlyWhereThePagePlaysAndKeepsItsConfigurationToItself) {
    SKIP_IF_RELAY_PORT_TAKEN();
    install_relay();
    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "rtsp://admin:secret@192.0.2.7/live")),
              "\"ws://127.0.0.1:1984/api/ws?src=camera\"");
    std::optional<platform::Process> relay = *shared_.go2rtc_process->lock();
    ASSERT_TRUE(relay);
    wait_for_relay_record(relay_record_, 1);
    EXPECT_EQ(testing::read_file(relay_record_.string() + ".yaml"), testing::read_file(relay_config()));

    // No RTSP server (nor any other): the API alone, on the loopback address.
    auto listening = listening_addresses_of(relay->pid());
    ASSERT_TRUE(listening) << listening.error().full_text();
    EXPECT_THAT(*listening, ElementsAre("127.0.0.1:1984"));
    // The page's player is served; the relay's configuration and streams, with the login, are not.
    auto page = testing::http_request("GET", "http://127.0.0.1:1984/stream.html?src=camera&mode=webrtc");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, ::testing::HasSubstr(relay_token_));
    for (const char* path : {"/api/config", "/api/streams"}) {
        auto answer = testing::http_request("GET", std::string("http://127.0.0.1:1984") + path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
    }
    EXPECT_EQ(call("stop_go2rtc_stream"), "null");
}

TEST_F(StreamCommandsTest, ARelayThatEndsAtOnceOrDoesNotHoldItsPortIsAnError) {
    SKIP_IF_RELAY_PORT_TAKEN();
    install_relay();
    temp_home_.set_env("ODB_RELAY_EXIT", "1");
    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "rtsp://192.0.2.7/live")),
              "error: Failed to start go2rtc: go2rtc ended at once (exit status: 1)");
    EXPECT_FALSE(shared_.go2rtc_process->lock()->has_value());
    temp_home_.unset_env("ODB_RELAY_EXIT");

    // Another program on the relay's port: its page must not be framed as the camera's.
    FileDescriptor other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int reuse = 1;
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1984);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other.get(), 4), 0);
    fs::remove(relay_record_);
    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "rtsp://192.0.2.7/live")),
              "error: Failed to start go2rtc: go2rtc does not listen on 127.0.0.1:1984; another program may hold it");
    EXPECT_FALSE(shared_.go2rtc_process->lock()->has_value());
    auto lines = wait_for_relay_record(relay_record_, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "busy");
    pid_t relay = std::atoi(lines.front().c_str() + 4);
    EXPECT_TRUE(testing::wait_until([&] { return !process_identity(relay); })) << "the relay was ended";
    EXPECT_EQ(capture_->texts("app_lib").back(), "go2rtc process started with PID: " + std::to_string(relay));
}

// A relay the program did not end (it was killed before it could) is ended
// by the next run, when the record's process is still that relay.
TEST_F(StreamCommandsTest, ARelayLeftByAnEarlierRunIsEndedAtTheNextStart) {
    install_relay();
    ASSERT_TRUE(write_go2rtc_config("rtsp://192.0.2.7/live"));
    const auto record = relay_config().parent_path() / "go2rtc.pid";
    // An owner that is gone, as a killed program is.
    auto dead_owner = platform::Process::start({.program = "/bin/true"});
    ASSERT_TRUE(dead_owner);
    pid_t owner = dead_owner->pid();
    (void)dead_owner->wait();
    auto write_record = [&](pid_t relay, std::uint64_t start, pid_t owner_pid, std::uint64_t owner_start) {
        testing::write_file(record, fmt::format("relay {} {}\nowner {} {}\n", relay, start, owner_pid, owner_start));
    };
    auto start_of = [](pid_t pid) { return process_identity(pid).value().start_time; };
    auto own_start = start_of(::getpid());

    // Not ours: another program, the relay by a wrong start time, a relay whose owner still runs.
    auto sleeper = platform::Process::start({.program = "/bin/sleep", .arguments = {"300"}});
    // The relay with a child of its own in its process group.
    temp_home_.set_env("ODB_RELAY_CHILD", "1");
    auto relay = platform::Process::start({.program = (bin_ / "go2rtc").string(),
                                           .arguments = {"-config", relay_config().string()},
                                           .output = platform::ProcessOutput::discard});
    ASSERT_TRUE(sleeper && relay);
    EndedAtExit sleeper_ends{*sleeper}, relay_ends{*relay};
    std::vector<std::string> lines;
    auto child_line = lines.end();
    ASSERT_TRUE(testing::wait_until([&] {
        lines = lines_of(testing::read_file(relay_record_));
        child_line = std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("child "); });
        return child_line != lines.end();
    }));
    auto child = platform::ProcessHandle::open(std::atoi(child_line->c_str() + 6));
    ASSERT_TRUE(child);
    // Started: its own program and arguments, no longer ours from before the exec.
    ASSERT_TRUE(testing::wait_until([&] {
        auto identity = process_identity(relay->pid());
        return identity && identity->arguments.size() == 3 && identity->arguments[1] == "-config";
    }));
    const std::tuple<pid_t, std::uint64_t, pid_t, std::uint64_t> spared[] = {
        {sleeper->pid(), start_of(sleeper->pid()), owner, own_start},
        {relay->pid(), start_of(relay->pid()) + 1, owner, own_start},
        {relay->pid(), start_of(relay->pid()), ::getpid(), own_start},
    };
    for (const auto& [pid, start, owner_pid, owner_start] : spared) {
        write_record(pid, start, owner_pid, owner_start);
        EXPECT_TRUE(end_relay_of_earlier_run());
        EXPECT_EQ(sleeper->wait_for(std::chrono::milliseconds(0)), std::nullopt);
        EXPECT_EQ(relay->wait_for(std::chrono::milliseconds(0)), std::nullopt);
    }
    EXPECT_TRUE(fs::exists(record)) << "the live owner's record stays";

    // Ours, its run over: killed at registration, as at the program's start, and forgotten.
    write_record(relay->pid(), start_of(relay->pid()), owner, own_start);
    app::CommandRegistry registry;
    register_stream_commands(registry, shared_, folders_);
    auto ended = relay->wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended && ended->signal == SIGKILL) << (ended ? ended->text() : "it still runs");
    // Its group went with it.
    EXPECT_TRUE(child->wait_for_end(std::chrono::seconds(20))) << "its child still runs";
    (void)child->signal(SIGKILL);
    relay->kill();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(capture_->contains(log::Level::info, "app_lib",
                                   fmt::format("Stopping go2rtc process {} left by an earlier run", relay->pid())));
    sleeper->kill();
    (void)sleeper->wait();
}

// A look at an earlier run's relay that cannot be made (no descriptor to
// spare for /proc) is no ended relay; and a start ends the earlier run's
// relay before it starts its own on the port.
TEST_F(StreamCommandsTest, AnEarlierRunsRelayIsNeverTakenForGoneAndGoesBeforeTheNextStart) {
    SKIP_IF_RELAY_PORT_TAKEN();
    install_relay();
    ASSERT_TRUE(write_go2rtc_config("rtsp://192.0.2.7/live"));
    auto dead_owner = platform::Process::start({.program = "/bin/true"});
    ASSERT_TRUE(dead_owner);
    (void)dead_owner->wait();
    auto relay = platform::Process::start({.program = (bin_ / "go2rtc").string(),
                                           .arguments = {"-config", relay_config().string()},
                                           .output = platform::ProcessOutput::discard});
    ASSERT_TRUE(relay);
    EndedAtExit relay_ends{*relay};
    ASSERT_TRUE(testing::wait_until([&] {
        auto identity = process_identity(relay->pid());
        return identity && identity->arguments.size() == 3 && identity->arguments[1] == "-config";
    }));
    const auto start = process_identity(relay->pid()).value().start_time;

    // One descriptor to spare: the pidfd is opened, /proc is not read.
    std::optional<platform::CheckedProcess> checked;
    {
        FileDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(probe);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(probe.get()) + 1;
        probe.reset();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        checked = earlier_relay(relay->pid(), start);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_EQ(checked->answer, platform::ProcessAnswer::cannot_tell);
    EXPECT_FALSE(checked->handle);

    // Recorded by a run that is over, after this run's own start-up look.
    testing::write_file(relay_config().parent_path() / "go2rtc.pid",
                        fmt::format("relay {} {}\nowner {} 1\n", relay->pid(), start, dead_owner->pid()));
    EXPECT_EQ(call("start_go2rtc_stream", url_argument("rtspUrl", "rtsp://192.0.2.7/live")),
              "\"ws://127.0.0.1:1984/api/ws?src=camera\"");
    auto ended = relay->wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(ended && ended->signal == SIGKILL) << "the earlier relay goes before the new one";
    call("stop_go2rtc_stream");
}

// Between the check of an earlier run's relay and its signal, the relay may
// end and its pid go to another process: neither that process nor the group
// it leads gets the signal.
TEST_F(StreamCommandsTest, AProcessThatTookTheEarlierRelaysPidIsNeverSignalled) {
    install_relay();
    ASSERT_TRUE(write_go2rtc_config("rtsp://192.0.2.7/live"));
    auto relay = platform::Process::start({.program = (bin_ / "go2rtc").string(),
                                           .arguments = {"-config", relay_config().string()},
                                           .output = platform::ProcessOutput::discard});
    ASSERT_TRUE(relay);
    EndedAtExit relay_ends{*relay};
    const pid_t pid = relay->pid();
    ASSERT_TRUE(testing::wait_until([&] {
        auto identity = process_identity(pid);
        return identity && identity->arguments.size() == 3 && identity->arguments[1] == "-config";
    }));
    auto checked = earlier_relay(pid, process_identity(pid).value().start_time);
    ASSERT_TRUE(checked.handle) << "the relay passes the check";

    // It ends, is reaped, and a bystander leading its own group takes its pid.
    relay->kill();
    (void)relay->wait();
    auto bystander = testing::start_with_pid(pid, {"/bin/sleep", "60"}, temp_home_.root(), temp_home_.root() / "sleep.log");
    if (!bystander)
        GTEST_SKIP() << "the pid cannot be given to a bystander here";
    ASSERT_TRUE(testing::wait_until([&] {
        auto identity = process_identity(pid);
        return identity && identity->group == pid && !identity->arguments.empty() && identity->arguments[0] == "/bin/sleep";
    }));
    end_earlier_relay(*checked.handle);
    // Ended by a signal of the test's own: a SIGKILL sent before it would have won.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(bystander->wait_for_exit(std::chrono::seconds(20)), 128 + SIGTERM) << "the bystander was signalled";
}

TEST_F(StreamCommandsTest, EachPlayerIsStartedWithItsArgumentVector) {
    const std::string url = "rtsp://admin:secret@192.0.2.7/live 1;$(touch x)";
    struct Case {
        const char* command;
        const char* program;
        std::vector<std::string> options;
        const char* opening;
    };
    const Case cases[] = {
        {"open_stream_in_vlc", "vlc", {}, "Opening stream in VLC: "},
        {"open_stream_in_mpv", "mpv",
         {"--no-cache", "--untimed", "--no-demuxer-thread", "--video-sync=audio", "--vd-lavc-threads=1"},
         "Opening stream in mpv: "},
        {"open_stream_in_ffplay", "ffplay",
         {"-rtsp_transport", "tcp", "-fflags", "nobuffer", "-flags", "low_delay", "-framedrop"},
         "Opening stream in FFplay: "},
    };
    for (const auto& c : cases) {
        capture_->clear();
        auto player = install_player(bin_, c.program);
        EXPECT_EQ(call(c.command, url_argument("url", url)), "null") << c.command;
        auto expected = c.options;
        expected.push_back(url);
        EXPECT_EQ(wait_for_arguments(player), expected) << c.command;
        EXPECT_THAT(capture_->texts("app_lib"),
                    ElementsAre(std::string(c.opening) + "rtsp://***@192.0.2.7/live 1;$(touch x)"));
    }
    EXPECT_FALSE(fs::exists(temp_home_.work() / "x")) << "no shell read the address";
}

TEST_F(StreamCommandsTest, AnFfplayStandInPlaysARealRtspStreamFromTheAddressItWasGiven) {
    const fs::path ffmpeg = "/usr/bin/ffmpeg";
    if (!fs::exists(ffmpeg))
        GTEST_SKIP() << "no ffmpeg on this machine";
    // ffplay's own options, and then the address read by FFmpeg as an RTSP
    // server waiting for one frame.
    auto player = bin_ / "ffplay";
    testing::write_file(player, "#!/bin/sh\nfor url; do :; done\n" + ffmpeg.string() +
                                    " -hide_banner -loglevel error -rtsp_flags listen -listen_timeout 90 -rtsp_transport tcp -i \"$url\""
                                    " -frames:v 1 -f null - && echo played > \"$0.played\"\n");
    fs::permissions(player, fs::perms::owner_all);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/live";
    ASSERT_EQ(call("open_stream_in_ffplay", url_argument("url", url)), "null");

    // A test pattern is pushed to it until it has played a frame (the first
    // pushes may come before it listens).
    EXPECT_TRUE(testing::wait_until(
        [&] {
            if (fs::exists(player.string() + ".played"))
                return true;
            (void)testing::run_and_capture({ffmpeg.string(), "-nostdin", "-hide_banner", "-loglevel", "quiet", "-re", "-f", "lavfi",
                                            "-i", "testsrc=size=64x48:rate=5", "-t", "2", "-c:v", "mpeg4", "-f",
                                            "rtsp", "-rtsp_transport", "tcp", url});
            return fs::exists(player.string() + ".played");
        },
        std::chrono::seconds(60)));
}

TEST_F(StreamCommandsTest, PlayersAreFoundInTheirFixedPlacesAfterPath) {
    // Not on PATH: the first fixed place that has one, program folders before Flatpak exports.
    auto snap_vlc = install_player(temp_home_.root() / "snap-bin", "vlc");
    install_player(temp_home_.root() / "flatpak-system", "org.videolan.VLC");
    EXPECT_EQ(call("open_stream_in_vlc", url_argument("url", "rtsp://cam/a")), "null");
    EXPECT_THAT(wait_for_arguments(snap_vlc), ElementsAre("rtsp://cam/a"));

    auto user_mpv = install_player(temp_home_.root() / "flatpak-user", "io.mpv.Mpv");
    EXPECT_EQ(call("open_stream_in_mpv", url_argument("url", "rtsp://cam/b")), "null");
    EXPECT_EQ(wait_for_arguments(user_mpv).back(), "rtsp://cam/b");

    // PATH comes first.
    auto path_vlc = install_player(bin_, "vlc");
    EXPECT_EQ(call("open_stream_in_vlc", url_argument("url", "rtsp://cam/c")), "null");
    EXPECT_THAT(wait_for_arguments(path_vlc), ElementsAre("rtsp://cam/c"));
}

TEST_F(StreamCommandsTest, APlayerThatIsMissingOrCannotStartIsReported) {
    // Nowhere at all.
    EXPECT_EQ(call("open_stream_in_vlc", url_argument("url", "rtsp://cam/a")),
              "error: VLC not found. Please install VLC media player.");
    EXPECT_EQ(call("open_stream_in_mpv", url_argument("url", "rtsp://cam/a")),
              "error: mpv not found. Please install mpv media player.");
    capture_->clear();
    EXPECT_EQ(call("open_stream_in_ffplay", url_argument("url", "rtsp://cam/a")),
              "error: FFplay not found. Please install FFmpeg and add it to your PATH.");
    auto records = capture_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, log::Level::error);
    EXPECT_THAT(records[1].text, ::testing::StartsWith("Failed to launch ffplay: "));

    // Found in a fixed place but not a program: the launch failure, and no other place is tried.
    fs::create_directories(temp_home_.root() / "usr-bin");
    testing::write_file(temp_home_.root() / "usr-bin" / "vlc", "not a program");
    auto snap_vlc = install_player(temp_home_.root() / "snap-bin", "vlc");
    EXPECT_THAT(call("open_stream_in_vlc", url_argument("url", "rtsp://cam/a")),
                ::testing::StartsWith("error: Failed to launch VLC: "));
    testing::write_file(temp_home_.root() / "usr-bin" / "mpv", "not a program");
    EXPECT_THAT(call("open_stream_in_mpv", url_argument("url", "rtsp://cam/a")),
                ::testing::StartsWith("error: Failed to launch mpv: "));
    EXPECT_FALSE(fs::exists(snap_vlc.string() + ".args"));
}

TEST_F(StreamCommandsTest, APlayerIsNeverGivenAnAddressThatReadsAsAnOption) {
    for (const char* command : {"open_stream_in_vlc", "open_stream_in_mpv", "open_stream_in_ffplay"})
        install_player(bin_, std::string(command).substr(std::string("open_stream_in_").size()));
    const std::pair<std::string, std::string> refused[] = {
        {"--lua-intf=dummy", "--lua-intf=dummy"},
        {"-i", "-i"},
        {"--script=rtsp://u:p@h/evil.lua", "--script=rtsp://***@h/evil.lua"},
    };
    for (const char* command : {"open_stream_in_vlc", "open_stream_in_mpv", "open_stream_in_ffplay"}) {
        for (const auto& [url, masked] : refused)
            EXPECT_EQ(call(command, url_argument("url", url)), "error: Invalid stream URL: " + masked) << command;
        // The reply masks every login, however the address is written.
        for (const auto& login : testing::address_logins())
            EXPECT_EQ(call(command, url_argument("url", "-" + login.text)), "error: Invalid stream URL: -" + login.masked)
                << command << " " << login.text;
    }
    for (const char* program : {"vlc", "mpv", "ffplay"})
        EXPECT_FALSE(fs::exists(bin_ / (std::string(program) + ".args"))) << program;
    EXPECT_EQ(call("open_stream_in_vlc", "{}"),
              "error: invalid args `url` for command `open_stream_in_vlc`: command open_stream_in_vlc missing required key url");
}

}  // namespace
}  // namespace odb::vcam
