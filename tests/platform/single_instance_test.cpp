/*
 * Tests the single-instance guard kept on a Unix socket. The first acquire becomes primary and
 * creates the socket's folder with mode 0700. Later acquires connect and hand over their arguments
 * and working folder, which reach the primary's handler through the GLib main context, even when
 * they arrive before the handler is set. A stale socket is taken over, a holder that does not
 * answer yields held_elsewhere after a timeout, release removes only its own socket, and a
 * non-socket at the path is refused. The file also checks the default socket path and that
 * exec_program re-runs the test binary with exactly the given arguments.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "platform/linux/process_restart.h"

namespace odb::platform {
namespace {

using ::testing::ElementsAre;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created folder's
        // name; each test gets a fresh root that TearDown removes.
        char pattern[] = "/tmp/odb-single-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // A runtime folder that does not exist yet: acquire makes it.
        socket_ = root_ / "runtime" / "app.sock";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A later start runs on another thread while this one runs the main
    // context, as the running program's loop would.
    Result<std::unique_ptr<SingleInstance>> second_start(const std::vector<std::string>& arguments,
                                                         const std::string& folder) {
        // acquire blocks until the primary answers, and the primary reads only while this thread
        // iterates the main context; calling it here directly would wait forever, so it runs on
        // its own thread.
        auto later =
            std::async(std::launch::async, [&] { return SingleInstance::acquire(socket_, arguments, folder); });
        // A zero wait polls the future without blocking, so this thread keeps serving the
        // primary's socket until the later start returns.
        while (later.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        // Deliveries that came with the last bytes.
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        return later.get();
    }

    std::filesystem::path root_;
    std::filesystem::path socket_;
};

TEST_F(SingleInstanceTest, LaterStartHandsItsArgumentsToTheFirst) {
    auto first = SingleInstance::acquire(socket_, {"odb"}, "/");
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_EQ((*first)->role(), SingleInstance::Role::primary);
    struct stat folder {};
    ASSERT_EQ(::stat(socket_.parent_path().c_str(), &folder), 0);
    // Only the permission bits are compared: the folder must be open to its owner alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    std::vector<std::pair<std::vector<std::string>, std::string>> received;
    (*first)->set_handler([&](const auto& arguments, const auto& folder) { received.emplace_back(arguments, folder); });

    // The non-ASCII argument with spaces checks that arguments arrive byte for byte and are not
    // split.
    auto second = second_start({"odb", "--minimized", "ü ñ"}, "/home/user/work");
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::secondary);
    auto third = second_start({"odb"}, "/srv");
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->role(), SingleInstance::Role::secondary);

    // Two later starts give two deliveries, in the order the starts were made.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_THAT(received[0].first, ElementsAre("odb", "--minimized", "ü ñ"));
    EXPECT_EQ(received[0].second, "/home/user/work");
    EXPECT_EQ(received[1].second, "/srv");
}

TEST_F(SingleInstanceTest, StartsBeforeTheHandlerIsSetAreKept) {
    auto first = SingleInstance::acquire(socket_, {"odb"}, "/");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second_start({"odb", "early"}, "/tmp"));
    std::vector<std::string> received;
    (*first)->set_handler([&](const auto& arguments, const auto&) { received = arguments; });
    // The handler receives the start that was queued before it existed as soon as it is installed,
    // with no further main-context iteration.
    EXPECT_THAT(received, ElementsAre("odb", "early"));
}

TEST_F(SingleInstanceTest, TakesOverAStaleSocket) {
    std::filesystem::create_directories(socket_.parent_path());
    {
        // A socket file whose owner is gone: bound, never accepting.
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        // The descriptor closes at the end of the block without ever listening, so the path stays
        // a socket file on which connects fail; acquire must read that as stale and take the path.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_));

    auto first = SingleInstance::acquire(socket_, {"odb"}, "/");
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ((*first)->role(), SingleInstance::Role::primary);
    bool reached = false;
    (*first)->set_handler([&](const auto&, const auto&) { reached = true; });
    auto second = second_start({"odb"}, "/");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->role(), SingleInstance::Role::secondary);
    EXPECT_TRUE(reached);
}

TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerKeepsTheGuard) {
    std::filesystem::create_directories(socket_.parent_path());
    // A listener that never accepts nor answers, as a stopped instance.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A backlog of 1 lets only a few connects wait in the queue; the four starts cover both queued
    // ones, which wait out the 200 ms bound, and refused ones, and each must report held_elsewhere
    // rather than take over.
    ASSERT_EQ(::listen(fd, 1), 0);
    // The first starts wait in its queue; once it is full, a start is refused at once.
    for (int start = 0; start < 4; ++start) {
        auto later = SingleInstance::acquire(socket_, {"odb"}, "/", std::chrono::milliseconds(200));
        ASSERT_TRUE(later) << later.error().full_text();
        EXPECT_EQ((*later)->role(), SingleInstance::Role::held_elsewhere) << start;
        ASSERT_TRUE((*later)->hand_over_failure());
        EXPECT_EQ((*later)->hand_over_failure()->message(), "The running instance did not answer");
        EXPECT_TRUE(std::filesystem::exists(socket_)) << "the holder's socket stays";
    }
    ::close(fd);
}

TEST_F(SingleInstanceTest, ReleaseFreesTheGuardForTheNextStart) {
    auto first = SingleInstance::acquire(socket_, {"odb"}, "/");
    ASSERT_TRUE(first);
    (*first)->release();
    // release unlinks the socket at once, before the object is destroyed.
    EXPECT_FALSE(std::filesystem::exists(socket_));
    (*first)->release();  // twice is harmless

    auto next = SingleInstance::acquire(socket_, {"odb"}, "/");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->role(), SingleInstance::Role::primary);
    // The released one must not remove its successor's socket.
    first->reset();
    EXPECT_TRUE(std::filesystem::exists(socket_));
}

TEST_F(SingleInstanceTest, RefusesANonSocketAtThePath) {
    std::filesystem::create_directories(socket_.parent_path());
    std::ofstream(socket_) << "not a socket";
    // A regular file at the path is an error rather than a stale socket, and acquire leaves it
    // untouched.
    EXPECT_FALSE(SingleInstance::acquire(socket_, {"odb"}, "/"));
    EXPECT_TRUE(std::filesystem::exists(socket_));
}

TEST(SingleInstancePath, LivesInTheRuntimeFolder) {
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = previous ? previous : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    auto path = SingleInstance::default_socket_path();
    previous ? ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/run/user/4242/io.orvanta.deskbridge.sock");
}

// The restarted child of the test below: it writes what it was started
// with and ends before any test runs.
const bool restarted_child_reported = [] {
    // This initializer runs at static initialization in every start of the test binary; only a
    // process given ODB_RESTART_REPORT writes its arguments, one per line, and exits before any
    // test runs.
    const char* report = std::getenv("ODB_RESTART_REPORT");
    if (!report)
        return false;
    auto arguments = program_arguments();
    std::ofstream out(report);
    for (const auto& argument : arguments.value_or(std::vector<std::string>{}))
        out << argument << '\n';
    out.close();
    ::_exit(0);
}();

TEST(ProcessRestart, ExecsTheProgramWithTheGivenArguments) {
    auto arguments = program_arguments();
    ASSERT_TRUE(arguments);
    char pattern[] = "/tmp/odb-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path report = std::filesystem::path(pattern) / "report";
    // The empty last argument checks that an empty string passes as an argument of its own; it is
    // written as an empty line, which getline reads back as "".
    std::vector<std::string> child_arguments = {arguments->front(),
                                                "second argument", ""};

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, the variable set here is seen by the re-run binary, which takes the reporting
    // branch above; 127 marks an exec_program that returned.
    if (child == 0) {
        ::setenv("ODB_RESTART_REPORT", report.c_str(), 1);
        (void)exec_program(child_arguments);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 comes only from the reporting branch, so any other status means the restart did not
    // happen as expected.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(report);
    std::vector<std::string> reported;
    for (std::string line; std::getline(in, line);)
        reported.push_back(line);
    EXPECT_EQ(reported, child_arguments);
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace odb::platform
