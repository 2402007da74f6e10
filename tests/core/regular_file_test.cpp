#include "core/regular_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "support/wait.h"

namespace odb {
namespace {

void interrupt(int) {}

// The state and system call of one of this process's threads, as /proc
// tells them ("S 257 ..." for one asleep in openat).
std::string state_of(pid_t thread) {
    std::string base = "/proc/self/task/" + std::to_string(thread);
    std::ifstream stat(base + "/stat"), syscall(base + "/syscall");
    std::string line, number;
    std::getline(stat, line);
    syscall >> number;
    auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size())
        return {};
    return line.substr(end + 2, 1) + " " + number;
}

class RegularFileTest : public testing::TempHomeTest {};

// A writer that opens a FIFO waits for its reader: a reader that only looks
// at the FIFO must leave it waiting.
TEST_F(RegularFileTest, AFifoIsRefusedWithoutBeingOpened) {
    auto fifo = temp_home_.root() / "record";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Without SA_RESTART, so that the signal ends the writer's wait.
    struct sigaction action{}, before{};
    action.sa_handler = &interrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR2, &action, &before);

    std::atomic<pid_t> writer_thread{0};
    int opened = -1, error = 0;
    std::thread writer([&] {
        writer_thread = static_cast<pid_t>(::syscall(SYS_gettid));
        opened = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        error = errno;
    });
    ASSERT_TRUE(testing::wait_until([&] {
        return writer_thread != 0 && state_of(writer_thread) == "S " + std::to_string(SYS_openat);
    })) << state_of(writer_thread);

    for (Links links : {Links::follow, Links::refuse}) {
        auto text = read_regular_file(fifo, 4096, links, "too large");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), "not a regular file");
    }

    // A reader that had opened it would have ended the writer's wait already:
    // the open then succeeds though the signal comes.
    ::pthread_kill(writer.native_handle(), SIGUSR2);
    writer.join();
    ::sigaction(SIGUSR2, &before, nullptr);
    EXPECT_EQ(opened, -1) << "the FIFO was opened for reading";
    EXPECT_EQ(error, EINTR);
    if (opened >= 0)
        ::close(opened);
}

}  // namespace
}  // namespace odb
