#include "platform/process.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "core/log.h"
#include "platform/session_process.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::platform {
namespace {

using namespace std::chrono_literals;
using odb::testing::wait_until;
using ::testing::Contains;

// The state letter of /proc/PID/stat ('R', 'S', 'Z' ...), none once the
// process is gone (reaped). Read with plain read(): a process reaped between
// the open and the read fails the read with ESRCH, which a stream would throw.
std::optional<char> process_state(pid_t pid) {
    const auto path = "/proc/" + std::to_string(pid) + "/stat";
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[512];
    const auto count = ::read(fd.get(), buffer, sizeof buffer);
    if (count <= 0)
        return std::nullopt;
    const std::string_view content(buffer, static_cast<std::size_t>(count));
    const auto name_end = content.rfind(')');
    if (name_end == std::string_view::npos || name_end + 2 >= content.size())
        return std::nullopt;
    return content[name_end + 2];
}

// Stand-in programs in a private folder put first on PATH.
class ProcessTest : public odb::testing::TempHomeTest {
protected:
    void SetUp() override {
        bin_ = temp_home_.root() / "bin";
        std::filesystem::create_directories(bin_);
        const char* path = std::getenv("PATH");
        temp_home_.set_env("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        // Each argument NUL-terminated, so nothing about it can hide.
        stand_in("odb-echo-args", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
        // Leaves a descendant in its group and writes its pid to $1.
        stand_in("odb-hang", "sleep 300 &\necho $! > \"$1\"\nwait\n");
        stand_in("odb-chatter", "echo 'first line'\nprintf 'no end'\necho 'complaint' >&2\nexit 3\n");
        stand_in("odb-where", "pwd\n");
    }

    void stand_in(const std::string& name, const std::string& body) {
        auto path = bin_ / name;
        odb::testing::write_file(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    pid_t read_pid(const std::filesystem::path& file) {
        pid_t pid = -1;
        EXPECT_TRUE(wait_until([&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> pid);
        }, 10s));
        return pid;
    }

    std::filesystem::path bin_;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramExactlyAsGiven) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"two words", "  padded  "},
        {"it's", "\"quoted\"", "back\\slash"},
        {"$HOME", "${PATH}", "$(id)", "`id`"},
        {"; rm -rf /", "a && b", "x | y", "> file", "*", "?"},
        {"", "line\nbreak", "tab\there", "ünïcode"},
        {"--flag=value", "-"},
    };
    for (const auto& arguments : cases) {
        auto done = run_process({.program = "odb-echo-args", .arguments = arguments});
        ASSERT_TRUE(done) << done.error().full_text();
        EXPECT_TRUE(done->status.success()) << done->status.text();
        std::string expected;
        for (const auto& argument : arguments)
            expected += argument + '\0';
        EXPECT_EQ(done->output, expected);
    }
    // No file appeared from the redirection-looking argument.
    EXPECT_FALSE(std::filesystem::exists(temp_home_.work() / "file"));
}

TEST_F(ProcessTest, ProgramsAreFoundOnPathOrByPath) {
    EXPECT_EQ(find_program("odb-echo-args"), bin_ / "odb-echo-args");
    EXPECT_EQ(find_program((bin_ / "odb-where").string()), bin_ / "odb-where");
    EXPECT_EQ(find_program("odb-no-such-program"), std::nullopt);
    EXPECT_EQ(find_program((bin_ / "missing").string()), std::nullopt);
    EXPECT_EQ(find_program(""), std::nullopt);

    auto by_path = run_process({.program = (bin_ / "odb-echo-args").string(), .arguments = {"x"}});
    ASSERT_TRUE(by_path) << by_path.error().full_text();
    EXPECT_EQ(by_path->output, std::string("x\0", 2));

    auto missing = Process::start({.program = "odb-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "posix_spawn: No such file or directory (os error 2)");
}

TEST_F(ProcessTest, RunsInTheGivenWorkingFolder) {
    auto done = run_process({.program = "odb-where", .working_folder = bin_});
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(done->output, bin_.string() + "\n");
}

TEST_F(ProcessTest, ChildRunsInAProcessGroupOfItsOwn) {
    auto pid_file = temp_home_.root() / "descendant";
    auto child = Process::start({.program = "odb-hang", .arguments = {pid_file.string()}});
    ASSERT_TRUE(child) << child.error().full_text();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    pid_t descendant = read_pid(pid_file);
    EXPECT_EQ(::getpgid(descendant), child->pid());
    child->kill();
    auto status = child->wait();
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(status.timed_out);
    EXPECT_FALSE(child->running());
    // The whole group went, not only the leader.
    EXPECT_TRUE(wait_until([&] { return process_state(descendant).value_or('Z') == 'Z'; }, 10s));
}

TEST_F(ProcessTest, ChildPastItsTimeLimitIsKilledWithItsGroupAndReaped) {
    auto pid_file = temp_home_.root() / "descendant";
    auto child = Process::start({.program = "odb-hang",
                                 .arguments = {pid_file.string()},
                                 .output = ProcessOutput::discard,
                                 // Time for the shell to start its descendant even on a loaded machine.
                                 .time_limit = 2s});
    ASSERT_TRUE(child) << child.error().full_text();
    pid_t descendant = read_pid(pid_file);
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status) << "still running past its time limit";
    EXPECT_TRUE(status->timed_out);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(status->success());
    // Reaped: no zombie of ours is left; the descendant is dead too.
    EXPECT_EQ(process_state(child->pid()), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return process_state(descendant).value_or('Z') == 'Z'; }, 10s));
}

TEST_F(ProcessTest, ChildNobodyWaitsForIsReaped) {
    pid_t pid = -1;
    {
        auto child = Process::start({.program = "odb-chatter", .output = ProcessOutput::discard});
        ASSERT_TRUE(child) << child.error().full_text();
        pid = child->pid();
    }
    // The handle is gone; the child still ends and leaves no zombie.
    EXPECT_TRUE(wait_until([&] { return process_state(pid) == std::nullopt; }, 10s));
}

TEST_F(ProcessTest, OutputGoesToTheLogLineByLine) {
    log::ScopedCapture capture;
    auto child = Process::start({.program = "odb-chatter", .log_target = "app_lib::test"});
    ASSERT_TRUE(child) << child.error().full_text();
    auto status = child->wait();
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.text(), "exit status: 3");
    auto texts = capture->texts("app_lib::test");
    EXPECT_THAT(texts, Contains("odb-chatter: first line"));
    EXPECT_THAT(texts, Contains("odb-chatter: no end"));
    EXPECT_THAT(texts, Contains("odb-chatter: complaint"));
    EXPECT_EQ(texts.size(), 3u);
}

TEST_F(ProcessTest, PipedOutputIsTheCallersAndStandardErrorStillLogged) {
    log::ScopedCapture capture;
    auto done = run_process({.program = "odb-chatter", .log_target = "app_lib::test"});
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(done->output, "first line\nno end");
    EXPECT_EQ(done->status.code, 3);
    EXPECT_EQ(capture->texts("app_lib::test"), std::vector<std::string>{"odb-chatter: complaint"});
}

TEST_F(ProcessTest, ShutdownStopsOnlyTheChildrenThatMustNotOutliveUs) {
    auto relay_file = temp_home_.root() / "relay";
    auto player_file = temp_home_.root() / "player";
    auto relay = Process::start({.program = "odb-hang",
                                 .arguments = {relay_file.string()},
                                 .output = ProcessOutput::discard,
                                 .kill_at_shutdown = true});
    auto player = Process::start(
        {.program = "odb-hang", .arguments = {player_file.string()}, .output = ProcessOutput::discard});
    ASSERT_TRUE(relay && player);
    pid_t relay_descendant = read_pid(relay_file);
    read_pid(player_file);

    stop_children_at_shutdown(5s);
    EXPECT_FALSE(relay->running());
    EXPECT_EQ(relay->wait().signal, SIGTERM);
    EXPECT_EQ(process_state(relay->pid()), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return process_state(relay_descendant).value_or('Z') == 'Z'; }, 10s));
    EXPECT_TRUE(player->running());

    player->terminate();
    EXPECT_EQ(player->wait().signal, SIGTERM);
    // A second shutdown finds nothing left to stop.
    stop_children_at_shutdown(1s);

    // A child asked for once the ending has begun would outlive us: it is not started.
    auto late = Process::start({.program = "odb-hang",
                                .arguments = {(temp_home_.root() / "late").string()},
                                .output = ProcessOutput::discard,
                                .kill_at_shutdown = true});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "odb-hang not started: the program is ending");
    EXPECT_FALSE(std::filesystem::exists(temp_home_.root() / "late"));
}

// The parent-death signal is tied to the thread that forked: a child started
// from a thread that ends at once must live on, and it gets what any child gets.
TEST_F(ProcessTest, AChildThatEndsWithTheProgramOutlivesTheThreadThatStartedIt) {
    Result<Process> started = fail("not started");
    std::thread([&] {
        started = Process::start({.program = "odb-chatter", .end_with_program = true});
    }).join();
    ASSERT_TRUE(started) << started.error().full_text();
    EXPECT_EQ(started->wait().code, 3);

    auto run = [&](ProcessOptions options) {
        Result<CompletedProcess> done = fail("not run");
        std::thread([&] { done = run_process(std::move(options)); }).join();
        return done;
    };
    auto arguments = run({.program = "odb-echo-args", .arguments = {"two words", "$(id)"}, .end_with_program = true});
    ASSERT_TRUE(arguments) << arguments.error().full_text();
    EXPECT_EQ(arguments->output, std::string("two words\0$(id)\0", 16));
    auto folder = run({.program = "odb-where", .end_with_program = true, .working_folder = bin_});
    ASSERT_TRUE(folder) << folder.error().full_text();
    EXPECT_EQ(folder->output, bin_.string() + "\n");

    auto hang_file = temp_home_.root() / "hang";
    Result<Process> hang = fail("not started");
    std::thread([&] {
        hang = Process::start({.program = "odb-hang", .arguments = {hang_file.string()},
                               .output = ProcessOutput::discard, .end_with_program = true});
    }).join();
    ASSERT_TRUE(hang) << hang.error().full_text();
    read_pid(hang_file);
    // Had the signal gone out with the thread, it would have ended by now.
    EXPECT_EQ(hang->wait_for(1s), std::nullopt);
    hang->kill();
    EXPECT_EQ(hang->wait().signal, SIGKILL);

    auto missing = Process::start({.program = "odb-no-such-program", .end_with_program = true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "execve: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace odb::platform

namespace odb::platform {
namespace {

// A process reaped while its /proc files are read makes the read fail
// (ESRCH): each look answers "gone" or what it read, and never throws. The
// reaping lands at any point of a look, so many short lives cover the
// window between a file's open and its read.
TEST(ProcessFilesTest, AProcessReapedWhileItIsLookedAtIsAnAnswerNotAnException) {
    for (int round = 0; round < 400; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::usleep(static_cast<useconds_t>(round % 7) * 50);
            ::_exit(0);
        }
        std::atomic<bool> reaped = false;
        std::jthread reaper([child, &reaped] {
            ::waitpid(child, nullptr, 0);
            reaped = true;
        });
        EXPECT_NO_THROW({
            while (!reaped) {
                (void)process_alive(child);
                (void)process_arguments(child);
                (void)read_process_stat(child);
            }
        });
    }
}

// A descriptor table filled to its (lowered) limit while it lives: nothing,
// /proc included, can be opened meanwhile.
class FullDescriptorTable {
public:
    FullDescriptorTable() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(0)) >= 0;)
            taken_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~FullDescriptorTable() {
        for (int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
    bool full() const { return full_; }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool full_ = false;
};

// A child that ignores SIGTERM and waits for good; killed and reaped at the end.
class StubbornChild {
public:
    StubbornChild() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGTERM, SIG_IGN);
            for (;;)
                ::pause();
        }
    }
    ~StubbornChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Ended (a zombie not yet reaped counts), without reaping it.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

private:
    pid_t pid_ = -1;
};

// With the descriptor table full, /proc cannot be opened: that is no answer,
// never "ended". An end still needs the process gone (SIGKILL for one that
// ignores SIGTERM), and a check of a live process is never "not ours".
TEST(ProcessHandleTest, AFullDescriptorTableIsNoEnd) {
    StubbornChild child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(child.pid()) == 'S'; }, 30s)) << "the child waits";
    auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle);
    Result<void> ended;
    ProcessAnswer running = ProcessAnswer::yes;
    {
        FullDescriptorTable full;
        ASSERT_TRUE(full.full());
        running = process_running(child.pid());
        ended = handle->end(300ms);
    }
    EXPECT_EQ(running, ProcessAnswer::cannot_tell);
    EXPECT_TRUE(ended) << ended.error().full_text();
    EXPECT_TRUE(wait_until([&] { return child.ended(); }, 30s)) << "an end was reported while it ran";

    StubbornChild alive;
    ASSERT_GT(alive.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(alive.pid()) == 'S'; }, 30s));
    std::optional<FullDescriptorTable> full;
    auto checked = check_process(alive.pid(), [&](pid_t) {
        full.emplace();
        return ProcessAnswer::yes;
    });
    const bool was_full = full->full();
    full.reset();
    ASSERT_TRUE(was_full);
    EXPECT_EQ(checked.answer, ProcessAnswer::yes) << "a live process it could not look at again";
    EXPECT_TRUE(checked.handle);
}

// A wait whose poll fails (here: a descriptor limit below the two it
// watches) has seen no end; it waits on, and a wake still ends it.
TEST(ProcessHandleTest, AWaitWhosePollFailsIsNoEnd) {
    StubbornChild child;
    ASSERT_GT(child.pid(), 0);
    auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle);
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(wake);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
    std::atomic<bool> returned = false;
    bool ended = true;
    std::thread waiter([&] {
        ended = handle->wait_for_end_or(wake);
        returned = true;
    });
    // Long enough for the waiter to meet the failing poll, often.
    std::this_thread::sleep_for(500ms);
    const bool returned_early = returned;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::uint64_t one_wake = 1;
    ASSERT_EQ(::write(wake.get(), &one_wake, sizeof one_wake), static_cast<ssize_t>(sizeof one_wake));
    waiter.join();
    EXPECT_FALSE(returned_early) << "the failed poll was taken for the end";
    EXPECT_FALSE(ended) << "woken, not ended";
    EXPECT_FALSE(child.ended());
}

}  // namespace
}  // namespace odb::platform
