// The stream commands in the real program, driven over its headless bridge:
// the window's record and its close through the program's own close
// handling, and a relay that the program's ending stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/headless_program.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether something other than a relay of these tests holds the relay's port.
bool relay_port_taken() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1984);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(probe);
    return taken;
}

class StreamProgramTest : public TempHomeTest {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::copy_file(ODB_STAND_IN_GO2RTC, bin_ / "go2rtc");
        const char* path = std::getenv("PATH");
        temp_home_.set_env("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        temp_home_.set_env("ODB_RELAY_RECORD", record_.string());
        write_file(temp_home_.work() / "config.toml", "[camera]\nstream_url = \"rtsps://admin:secret@192.0.2.7/live\"\n");
    }

    // The relay's pid once it has written it.
    pid_t relay_pid() {
        std::string text;
        EXPECT_TRUE(wait_until([&] { return (text = read_file(record_)).find('\n') != std::string::npos; }));
        return text.starts_with("pid ") ? std::atoi(text.c_str() + 4) : -1;
    }

    fs::path bin_ = temp_home_.root() / "bin";
    fs::path record_ = temp_home_.root() / "relay.log";
    HeadlessProgram program_{temp_home_};
};

TEST_F(StreamProgramTest, TheStreamWindowOpensOnTheConfiguredAddressAndClosesAsTheUserWould) {
    ASSERT_TRUE(program_.start()) << program_.output();
    EXPECT_EQ(program_.invoke("show_stream_window").body, "null");
    auto window = program_.window("stream");
    ASSERT_TRUE(window.is_object()) << program_.windows().dump();
    EXPECT_EQ(window["url"], "/stream?url=rtsps%3A%2F%2Fadmin%3Asecret%40192.0.2.7%2Flive");
    EXPECT_EQ(window["title"], "Camera Stream");
    EXPECT_EQ(window["options"]["decorations"], false);

    EXPECT_EQ(program_.invoke("close_stream_window").body, "null");
    EXPECT_TRUE(HeadlessProgram::eventually([&] { return program_.window("stream").is_null(); }));
    EXPECT_TRUE(HeadlessProgram::eventually([&] {
        return program_.count_log("app_lib", "Ignoring close event for window: stream") == 1;
    })) << program_.output();
    EXPECT_EQ(program_.count_log("app_lib", "CloseRequested event for window: stream"), 1u);
    EXPECT_EQ(program_.output().find("secret"), std::string::npos) << "the log never shows the camera's login";
}

TEST_F(StreamProgramTest, TheProgramsEndingStopsTheRelay) {
    if (relay_port_taken())
        GTEST_SKIP() << "127.0.0.1:1984 is held by another program on this machine";
    // Orphans of the program become ours: a relay left behind cannot slip away unseen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(program_.start()) << program_.output();
    auto reply = program_.invoke("start_go2rtc_stream", R"({"rtspUrl":"rtsp://admin:secret@192.0.2.7/live"})");
    EXPECT_EQ(reply.body, "\"ws://127.0.0.1:1984/api/ws?src=camera\"") << program_.output();
    pid_t relay = relay_pid();
    ASSERT_GT(relay, 0);
    EXPECT_EQ(::kill(relay, 0), 0) << "the relay runs";

    EXPECT_EQ(program_.bridge().post("/tray/menu/quit").status, 200);
    EXPECT_EQ(program_.process().wait_for_exit(20s), 0) << program_.output();
    int status = 0;
    pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_EQ(left, -1) << "a child of the program is left";
    EXPECT_EQ(errno, ECHILD);
    if (left == 0) {
        ::kill(relay, SIGKILL);
        (void)::waitpid(relay, &status, 0);
    }
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(program_.output().find("secret"), std::string::npos) << "the log never shows the camera's login";
}

TEST_F(StreamProgramTest, AKilledProgramLeavesNoRelayBehind) {
    if (relay_port_taken())
        GTEST_SKIP() << "127.0.0.1:1984 is held by another program on this machine";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(program_.start()) << program_.output();
    auto reply = program_.invoke("start_go2rtc_stream", R"({"rtspUrl":"rtsp://admin:secret@192.0.2.7/live"})");
    EXPECT_EQ(reply.body, "\"ws://127.0.0.1:1984/api/ws?src=camera\"") << program_.output();
    pid_t relay = relay_pid();
    ASSERT_GT(relay, 0);

    // No shutdown runs: only the kernel can end the relay now.
    ASSERT_EQ(::kill(program_.process().pid(), SIGKILL), 0);
    EXPECT_TRUE(program_.process().wait_for_exit(20s).has_value() || !program_.process().running());
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(relay, &status, WNOHANG) == relay; }, 20s);
    EXPECT_TRUE(ended) << "the relay outlived the program";
    if (ended) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
        ::kill(relay, SIGKILL);
        (void)::waitpid(relay, &status, 0);
    }
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace odb::testing
