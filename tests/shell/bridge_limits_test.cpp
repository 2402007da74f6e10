// The real program's bridge under the descriptor limits a desktop gives it,
// set by `ulimit` in the shell that execs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_program.h"
#include "support/wait.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

// Runs the program from a shell that sets `limit` first.
std::vector<std::string> under_ulimit(const std::string& limit) {
    return {"/bin/bash", "-c", "ulimit " + limit + " && exec \"$0\" \"$@\""};
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files"))
            continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::uint16_t port_of(const Bridge& bridge) {
    return static_cast<std::uint16_t>(std::stoi(bridge.url.substr(bridge.url.rfind(':') + 1)));
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class BridgeLimitsTest : public TempHomeTest {
protected:
    HeadlessProgram headless_{temp_home_};
};

TEST_F(BridgeLimitsTest, RaisesTheSoftDescriptorLimitToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 256u) << "the test needs a hard limit above the soft one it sets";
    headless_.run_under(under_ulimit("-S -n 256"));
    ASSERT_TRUE(headless_.start()) << headless_.output();
    auto [soft, hard] = open_file_limits(headless_.process().pid());
    EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
    EXPECT_EQ(soft, hard);
}

TEST_F(BridgeLimitsTest, AcceptsAgainOnceDescriptorsAreFreeAndSaysSoOnce) {
    // Soft and hard: the program cannot raise it.
    headless_.run_under(under_ulimit("-n 128"));
    ASSERT_TRUE(headless_.start()) << headless_.output();
    const std::string shortage = "The bridge cannot accept connections for now (";
    auto shortage_lines = [&] {
        std::size_t count = 0;
        for (const auto& line : headless_.log_lines("headless_shell"))
            count += line.starts_with(shortage);
        return count;
    };

    // Idle clients without a token, more than the program has descriptors.
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i) {
        int fd = connect_to(port_of(headless_.bridge()));
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    EXPECT_TRUE(wait_until([&] { return shortage_lines() > 0; }, 30s)) << headless_.output();
    for (int fd : clients)
        ::close(fd);

    EXPECT_TRUE(wait_until([&] { return headless_.bridge().get("/windows").status == 200; }, 60s))
        << headless_.output();
    EXPECT_EQ(shortage_lines(), 1u) << headless_.output();
}

}  // namespace
}  // namespace odb::testing
