// The program's own install: a real update server on loopback, a package
// signed at test time, and the new program seen starting in place of the old.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_descriptor.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "shell/update_build_settings.h"
#include "updater/minisign_signer.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Counts non-overlapping occurrences by resuming each search just past the last match:
// count("aaaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Keeps the permission, setuid, setgid and sticky bits; a path that stat cannot read gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Another process of the user: it shortens the package beside the program
// the moment the package is whole, that is while it is being checked.
class PackageShortener {
public:
    // Watches the folder for creations and writes. The thread starts in the body, after every
    // member, the descriptor included, is ready.
    PackageShortener(std::filesystem::path folder, std::uintmax_t whole)
        : folder_(std::move(folder)), whole_(whole), events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(events_.get(), folder_.c_str(), IN_CREATE | IN_MODIFY);
        thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    // Stops watching; whether it shortened the package.
    bool finish() {
        // Joining before reading shortened_ makes the watcher's last write visible and ends its
        // reads of events_.
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
        return shortened_;
    }

private:
    void watch(std::stop_token stop) {
        // Aligned for inotify_event so that records can be read in place.
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop.stop_requested() && !shortened_) {
            pollfd ready{events_.get(), POLLIN, 0};
            // A 50 ms poll keeps the loop checking for a stop request even when no event arrives.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
            for (ssize_t at = 0; at < n && !shortened_;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Each record is the fixed header plus len bytes of name, so the next record
                // starts there.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                std::string name = event->len ? event->name : "";
                // Only the install's temporary copies are of interest: a leading dot, the
                // program's name, a middle part and .update.
                if (!name.starts_with(".orvanta-desk-bridge.") || !name.ends_with(".update"))
                    continue;
                auto path = folder_ / name;
                std::error_code error;
                // Acts only once the copy has reached the full package size, that is after the
                // download has been written.
                if (std::filesystem::file_size(path, error) >= whole_ && !error)
                    shortened_ = ::truncate(path.c_str(), 4096) == 0;
            }
        }
    }

    std::filesystem::path folder_;
    std::uintmax_t whole_;
    FileDescriptor events_;
    std::atomic<bool> shortened_{false};
    // Declared last, so it is destroyed first: the jthread destructor requests stop and joins
    // before events_ closes the descriptor the thread polls.
    std::jthread thread_;
};

// Each test runs a copy of the test build of the program from its own install folder, pointed at a
// local HTTPS update server and a signing key generated for the fixture.
class UpdateProgramTest : public TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << server_.error();
        // The program runs from a folder of its own: the install replaces it there.
        install_folder_ = temp_home_.root() / "install";
        std::filesystem::create_directories(install_folder_);
        program_path_ = install_folder_ / "orvanta-desk-bridge";
        // The copy, not the build output, is what an install replaces.
        std::filesystem::copy_file(ODB_UPDATE_TEST_PROGRAM, program_path_);
        ::chmod(program_path_.c_str(), 0750);
        program_mode_ = mode_of(program_path_);
        // The assets are copied from beside the built program, so the copy finds them in its own
        // folder.
        std::filesystem::copy(std::filesystem::path(ODB_PROGRAM_PATH).parent_path() / "assets",
                              install_folder_ / "assets", std::filesystem::copy_options::recursive);
        // The program reads these three variables for its update endpoint, public key and CA file.
        // Setting them before start lets the child inherit them.
        temp_home_.set_env("ODB_TEST_UPDATE_ENDPOINT", server_.url("/manifest.json"));
        temp_home_.set_env("ODB_TEST_UPDATE_PUBKEY", testing::base64(signer_.public_key_file()));
        temp_home_.set_env("ODB_TEST_UPDATE_CA_FILE", server_.certificate_file().string());
    }
    void TearDown() override { program_.stop(); }

    std::filesystem::path bridge_file() const { return temp_home_.root() / "bridge.json"; }
    std::string output() const { return read_file(temp_home_.root() / "output.log"); }

    // The child runs in the work folder and writes its output to output.log, which
    // wait_for_instance scans.
    bool start() {
        program_ = ChildProcess({program_path_.string(), "--headless", "--bridge-file", bridge_file().string()},
                                temp_home_.work(), temp_home_.root() / "output.log");
        return wait_for_instance(1);
    }

    // Waits until the `n`th start of the program has finished its setup, and reads its bridge.
    bool wait_for_instance(std::size_t n) {
        // Succeeds once the setup line has appeared n times, and stops waiting early if the
        // program has exited.
        if (!wait_until([&] { return count(output(), "Application setup complete") >= n || !program_.running(); }, 30s))
            return false;
        if (!program_.running())
            return false;
        // Parsed without exceptions; the bridge counts only when it carries a URL.
        auto file = json::parse(read_file(bridge_file()), nullptr, false);
        bridge_ = {file.value("url", ""), file.value("token", "")};
        return !bridge_.url.empty();
    }

    void publish(const std::string& version, const std::string& package) { publish_on(server_, version, package); }
    // The signature is made over the package given here, so routing a different body to /package
    // afterwards yields a mismatch.
    void publish_on(HttpServer& server, const std::string& version, const std::string& package) {
        json manifest = {{"version", version},
                         {"notes", "A new program"},
                         {"pub_date", "2026-12-15T08:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", server.url("/package")}, {"signature", testing::base64(signer_.sign(package))}}}}}};
        server.route("/manifest.json", HttpReply::text(manifest.dump(), "application/json"));
        HttpReply download;
        download.body = package;
        server.route("/package", download);
    }

    // A new program that notes how it was started, then is the program
    // again, which must become the one instance: the old one let go of it.
    std::string relaunching_package() {
        auto real_program = temp_home_.root() / "program-again";
        // The copy is made once and reused. The script cannot exec program_path_, which by then
        // holds the script itself.
        if (!std::filesystem::exists(real_program))
            std::filesystem::copy_file(ODB_UPDATE_TEST_PROGRAM, real_program);
        // The script writes each argument on its own line into new-program-started in its working
        // folder, then becomes the real program with the same arguments.
        return "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PWD/new-program-started\"\nexec '" + real_program.string() +
               "' \"$@\"\n";
    }
    // Lies in the work folder because the child starts there and the script writes to $PWD.
    std::filesystem::path started_marker() const { return temp_home_.work() / "new-program-started"; }

    std::vector<std::string> logs() const {
        auto reply = json::parse(bridge_.invoke("get_logs").body, nullptr, false);
        // Anything other than a JSON array, such as an error reply, reads as no lines.
        return reply.is_array() ? reply.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    HttpServer server_{HttpServer::Scheme::https};
    SigningKey signer_ = SigningKey::generate();
    std::filesystem::path install_folder_;
    std::filesystem::path program_path_;
    mode_t program_mode_ = 0;
    ChildProcess program_;
    Bridge bridge_;
};

TEST_F(UpdateProgramTest, InstallReplacesTheProgramAndStartsTheNewOne) {
    const std::string package = relaunching_package();
    publish("9.0.0", package);

    ASSERT_TRUE(start()) << output();
    // The current version is 1.0.0 and the manifest offers 9.0.0.
    EXPECT_EQ(bridge_.invoke("check_for_updates").body,
              R"({"current_version":"1.0.0","new_version":"9.0.0","body":"A new program"})");

    // The call gets no answer: the process is another program by then.
    bridge_.invoke("install_update");
    auto marker = started_marker();
    // The shell creates the file before printf writes into it.
    ASSERT_TRUE(wait_until([&] { return !read_file(marker).empty(); }, 30s)) << output();
    // The new program received exactly the arguments the old one was started with.
    EXPECT_EQ(read_file(marker), "--headless\n--bridge-file\n" + bridge_file().string() + "\n");
    // The program's path now holds the package, with the mode recorded in SetUp.
    EXPECT_EQ(read_file(program_path_), package);
    EXPECT_EQ(mode_of(program_path_), program_mode_);

    // A second setup line shows that the relaunched program finished starting.
    ASSERT_TRUE(wait_for_instance(2)) << output();
    EXPECT_EQ(bridge_.invoke("get_connection_status").status, 200);
    std::string log = output();
    for (const char* line : {"Update available: 1.0.0 -> 9.0.0", "Installing update: 9.0.0",
                             "Download finished, installing...", "Update installed, restarting..."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The progress line reports the byte count against the announced total, and both equal the
    // package size here.
    EXPECT_NE(log.find("Downloaded " + std::to_string(package.size()) + " of Some(" + std::to_string(package.size()) +
                       ")"),
              std::string::npos);
}

// An install killed on its way leaves its copies of the program beside it
// (each as large as the program): the next start removes them, and only them.
TEST_F(UpdateProgramTest, TheCopiesAKilledInstallLeftAreGoneAfterAStart) {
    // Names matching the install's temporary pattern, dated a minute back.
    const std::vector<std::string> left = {".orvanta-desk-bridge.0123456789abcdef.update",
                                           ".orvanta-desk-bridge.fedcba9876543210.update"};
    // Look-alikes that must survive: the same prefix without .update, and another program's
    // .update file.
    const std::vector<std::string> kept = {".orvanta-desk-bridge.notes", ".other-program.0123456789abcdef.update"};
    for (const auto& name : left) {
        write_file(install_folder_ / name, "#!/bin/sh\necho part of a program\n");
        std::filesystem::last_write_time(install_folder_ / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    }
    for (const auto& name : kept)
        write_file(install_folder_ / name, "not an install's\n");
    ASSERT_TRUE(start()) << output();
    for (const auto& name : left)
        EXPECT_FALSE(std::filesystem::exists(install_folder_ / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(install_folder_ / name)) << name;
    // The clean-up leaves the program itself in place.
    EXPECT_TRUE(std::filesystem::exists(program_path_));
}

TEST_F(UpdateProgramTest, TheRestartEndsTheOldProgramLikeQuitBeforeTheNewOneStarts) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    // The config sits in the work folder, where the program is started, and points it at the test
    // broker's port on loopback.
    write_file(temp_home_.work() / "config.toml",
               "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) + "\n");
    publish("9.0.0", relaunching_package());

    ASSERT_TRUE(start()) << output();
    auto linked = [&] {
        auto lines = logs();
        return std::find(lines.begin(), lines.end(), "Device should now appear in Home Assistant!") != lines.end();
    };
    ASSERT_TRUE(wait_until(linked, 30s)) << output();
    // Relies on the first log line being the device ID line; the ID is what follows its label.
    const std::string device_id = logs()[0].substr(std::string("Device ID: ").size());
    const std::string state_topic = device_id + "/state";
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.subscribe(state_topic));
    // The first state message, from the old program, arrives before the install starts.
    ASSERT_TRUE(peer.wait_for_message(state_topic));

    bridge_.invoke("install_update");
    ASSERT_TRUE(wait_for_instance(2)) << output();
    // The old program said "offline" and disconnected (so the broker sent no
    // last will) before the new one came up and said "online".
    auto payloads = [&] {
        std::vector<std::string> seen;
        for (const auto& message : peer.messages_on(state_topic))
            seen.push_back(message.payload);
        return seen;
    };
    // Waits for three messages: the old program's online, its offline at restart, and the new
    // program's online.
    ASSERT_TRUE(wait_until([&] { return payloads().size() >= 3; }, 30s)) << broker.log();
    EXPECT_EQ(payloads(), (std::vector<std::string>{"online", "offline", "online"}));
    // A disconnect line for the device's client in the broker log shows that the old program
    // disconnected itself.
    EXPECT_NE(broker.log().find("Client " + device_id + " disconnected."), std::string::npos) << broker.log();
    // The new instance links to the broker again.
    EXPECT_TRUE(wait_until(linked, 30s)) << output();
}

TEST_F(UpdateProgramTest, AnInstalledProgramThatCannotRunIsReplied) {
    // Text with no interpreter line, which the system cannot execute.
    const std::string package = "not a program the system can run\n";
    publish("9.0.0", package);

    ASSERT_TRUE(start()) << output();
    auto reply = bridge_.invoke("install_update");
    EXPECT_EQ(reply.status, 400);
    // execv fails with error 8. The failure is reported in the reply because the old process is
    // still there to answer.
    EXPECT_EQ(reply.body,
              R"x("Failed to restart: Could not restart the program: execv: Exec format error (os error 8)")x");
    // The package was written in place before the restart failed, and the test expects it to stay
    // there.
    EXPECT_EQ(read_file(program_path_), package);
    // The old image did not start again in its place.
    EXPECT_TRUE(program_.running());
    EXPECT_EQ(count(output(), "Application setup complete"), 1u);
    EXPECT_EQ(bridge_.invoke("get_connection_status").status, 200);
}

// Plain http reaches the program's updater only in a build made for tests.
TEST_F(UpdateProgramTest, PlainHttpOnLoopbackFollowsTheBuildsTestSetting) {
    HttpServer plain;
    ASSERT_TRUE(plain.started()) << plain.error();
    publish_on(plain, "9.0.0", relaunching_package());
    temp_home_.set_env("ODB_TEST_UPDATE_ENDPOINT", plain.url("/manifest.json"));
    temp_home_.set_env("ODB_TEST_UPDATE_CA_FILE", "");

    ASSERT_TRUE(start()) << output();
    // kUpdateAllowLoopbackHttp is a build setting. Without it, both commands are refused before
    // any request is made, so the server sees none.
    if (!shell::kUpdateAllowLoopbackHttp) {
        for (const char* command : {"check_for_updates", "install_update"}) {
            auto reply = bridge_.invoke(command);
            EXPECT_EQ(reply.status, 400) << command;
            EXPECT_EQ(reply.body, "\"Failed to get updater: the update endpoint is refused: the address " +
                                      plain.url("/manifest.json") + " is not https\"")
                << command;
        }
        EXPECT_EQ(plain.requests().size(), 0u);
        return;
    }
    EXPECT_EQ(bridge_.invoke("check_for_updates").body,
              R"({"current_version":"1.0.0","new_version":"9.0.0","body":"A new program"})");
    bridge_.invoke("install_update");
    ASSERT_TRUE(wait_until([&] { return !read_file(started_marker()).empty(); }, 30s)) << output();
    ASSERT_TRUE(wait_for_instance(2)) << output();
    // With it, the install goes through and downloads the package exactly once.
    EXPECT_EQ(plain.request_count("/package"), 1u);
}

TEST_F(UpdateProgramTest, ABadSignatureKeepsTheProgramRunningAsItWas) {
    const std::string package = "#!/bin/sh\necho never\n";
    publish("9.0.0", package);
    // The manifest signs package, but a different body is served, so the check fails.
    HttpReply tampered;
    tampered.body = "#!/bin/sh\necho tampered\n";
    server_.route("/package", tampered);
    const std::string before = read_file(program_path_);

    ASSERT_TRUE(start()) << output();
    auto reply = bridge_.invoke("install_update");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"("Failed to install update: the signature does not match the update package")");
    // The program file is byte for byte what it was, and no second start happened.
    EXPECT_TRUE(read_file(program_path_) == before);
    EXPECT_EQ(bridge_.invoke("get_connection_status").status, 200);
    EXPECT_EQ(count(output(), "Application setup complete"), 1u);
}

TEST_F(UpdateProgramTest, APackageShortenedWhileItIsCheckedIsRefusedAndTheProgramLives) {
    // Large, so that its check outlasts the other process's reaction by far.
    std::string package(32u << 20, '\0');
    for (std::size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>((i * 2654435761u) >> 13);
    publish("9.0.0", package);
    // The executable as a file: any write or rename over it shows here.
    auto identity = [&] {
        struct stat info{};
        ::stat(program_path_.c_str(), &info);
        // Inode, size and modification time together change on any rewrite or rename.
        return std::tuple(info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    };
    const auto before = identity();

    ASSERT_TRUE(start()) << output();
    // Three rounds, each with a new shortener, show that an install can be refused again and again
    // without disturbing the program.
    for (int round = 0; round < 3; ++round) {
        PackageShortener shortener(install_folder_, package.size());
        auto reply = bridge_.invoke("install_update");
        // The shortener must have acted, or the refusal would not be the one under test.
        EXPECT_TRUE(shortener.finish()) << round;
        EXPECT_EQ(reply.status, 400) << round << " " << reply.error;
        EXPECT_EQ(reply.body, R"("Failed to install update: the package changed while it was checked")") << round;
        ASSERT_TRUE(program_.running()) << output();
        ASSERT_TRUE(identity() == before) << round;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(install_folder_))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // No temporary copy is left beside the program after the refusals.
    EXPECT_EQ(left, (std::vector<std::string>{"assets", "orvanta-desk-bridge"}));
    EXPECT_EQ(bridge_.invoke("get_connection_status").status, 200);
}

TEST_F(UpdateProgramTest, AManifestOver1MiBOrAPackageOver256MiBIsRefused) {
    ASSERT_TRUE(start()) << output();
    // The manifest: a body that grows past 1 MiB.
    HttpReply large;
    // 1048577 bytes, one past the 1 MiB limit, sent chunked in 65536-byte pieces so that no length
    // is announced up front.
    large.body = std::string((1u << 20) + 1, ' ');
    large.framing = BodyFraming::chunked;
    large.piece_size = 65536;
    server_.route("/manifest.json", large);
    auto reply = bridge_.invoke("check_for_updates");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json("Failed to check for updates: the answer from " + server_.url("/manifest.json") +
                               " is larger than the limit of 1048576 bytes")
                              .dump());

    // The package: one announced larger than 256 MiB is refused at its first piece.
    const std::string before = read_file(program_path_);
    publish("9.0.0", "#!/bin/sh\necho never\n");
    HttpReply announced;
    announced.body = std::string(100000, 'x');
    announced.framing = BodyFraming::close;
    // Announces 268435457 bytes, one past 256 MiB, while sending only 100000 and ending by closing
    // the connection, so the refusal comes from the announced length.
    announced.headers.emplace_back("Content-Length", std::to_string((std::uint64_t{256} << 20) + 1));
    server_.route("/package", announced);
    reply = bridge_.invoke("install_update");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json("Failed to install update: the answer from " + server_.url("/package") +
                               " is larger than the limit of 268435456 bytes")
                              .dump());
    EXPECT_TRUE(read_file(program_path_) == before);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(install_folder_))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The refused download leaves nothing in the install folder, and the program did not restart.
    EXPECT_EQ(left, (std::vector<std::string>{"assets", "orvanta-desk-bridge"}));
    EXPECT_EQ(count(output(), "Application setup complete"), 1u);
}

TEST_F(UpdateProgramTest, WithoutAnEndpointThereIsNoUpdater) {
    // An empty endpoint means no updater at all, and the reply says so.
    temp_home_.set_env("ODB_TEST_UPDATE_ENDPOINT", "");
    ASSERT_TRUE(start()) << output();
    for (const char* command : {"check_for_updates", "install_update"}) {
        auto reply = bridge_.invoke(command);
        EXPECT_EQ(reply.status, 400) << command;
        EXPECT_EQ(reply.body, R"("Failed to get updater: no update endpoint is configured")") << command;
    }
    // Neither command reached the server.
    EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace odb::testing
