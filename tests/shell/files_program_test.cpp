// The real program when another process has put something else in place of
// one of its files: nothing of the kind makes the start wait.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/headless_program.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real program headless in a temporary home and knows where it keeps its settings, its
// data and its private runtime files.
class FilesProgramTest : public TempHomeTest {
protected:
    std::filesystem::path settings_folder() const { return temp_home_.config_home() / "lanternpost-app"; }
    std::filesystem::path app_data() const { return temp_home_.data_home() / "io.orvanta.deskbridge"; }
    std::filesystem::path private_runtime() const { return temp_home_.runtime_dir() / "io.orvanta.deskbridge"; }

    void make_fifo(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        std::filesystem::remove(path);  // what an earlier start wrote
        // mkfifo fails when the name exists, hence the remove above; opening a FIFO for reading
        // blocks until a writer appears, which is the wait the program must avoid.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }

    // Starts the program and asks for the configuration; the reply, or none
    // when the start ended or did not answer within `bound`.
    std::optional<HttpResponse> answer_within(std::chrono::seconds bound) {
        // The bound covers the whole start and the reply, not only the wait for the bridge file.
        auto started = std::chrono::steady_clock::now();
        headless_.launch();
        std::optional<Bridge> bridge;
        // The wait also ends when the process exits; a bridge still empty after it means the
        // program ended without writing one.
        if (!wait_until([&] { return (bridge = headless_.read_bridge()) || !headless_.process().running(); }, bound) ||
            !bridge)
            return std::nullopt;
        auto reply = bridge->invoke("get_config");
        // A reply that comes after the bound counts as none, so a start that blocked for a while
        // and then recovered still fails.
        if (std::chrono::steady_clock::now() - started > bound)
            return std::nullopt;
        return reply;
    }

    HeadlessProgram headless_{temp_home_};
};

TEST_F(FilesProgramTest, AFifoInPlaceOfAFileOfOursIsItsReadErrorAndTheStartGoesOn) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path()> path;
        std::string logged;  // a line the program writes about it, if any
    };
    const Case cases[] = {
        {"settings.toml", [&] { return settings_folder() / "settings.toml"; },
         "Failed to read settings file: not a regular file; using the default settings"},
        {"window_state.json", [&] { return settings_folder() / "window_state.json"; }, ""},
        {"notifications.toml", [&] { return temp_home_.work() / "notifications.toml"; }, ""},
        {"virtual_cameras.json", [&] { return app_data() / "virtual_cameras.json"; }, ""},
        {"go2rtc.pid", [&] { return private_runtime() / "go2rtc.pid"; }, "Could not read {}: not a regular file"},
        {"the log file", [&] { return app_data() / "logs" / "orvanta-desk-bridge.log"; },
         "'{}' is not a regular file; set it aside as '"},
    };
    for (const auto& c : cases) {
        auto path = c.path();
        make_fifo(path);
        auto reply = answer_within(10s);
        ASSERT_TRUE(reply) << c.name << "\n" << headless_.output();
        EXPECT_EQ(reply->status, 200) << c.name << " " << reply->body;
        // Only cases with a logged line check the output; the first "{}" is replaced by the FIFO's
        // path.
        if (!c.logged.empty()) {
            auto line = c.logged;
            // For example, "Could not read {}: not a regular file" becomes that text with the
            // record's full path in place of the braces.
            if (auto at = line.find("{}"); at != std::string::npos)
                line.replace(at, 2, path.string());
            EXPECT_NE(headless_.output().find(line), std::string::npos) << c.name << "\n" << headless_.output();
        }
        // Each case starts afresh: the program is stopped and its FIFO, bridge file and output log
        // removed before the next launch.
        headless_.process().stop();
        std::filesystem::remove(path);
        std::filesystem::remove(temp_home_.root() / "bridge.json");
        std::filesystem::remove(temp_home_.root() / "output.log");
    }
}

TEST_F(FilesProgramTest, AConfigThatIsThereButCannotBeReadEndsTheStartWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string reason;
    };
    // The link named config.toml points at config.toml beside it, that is at itself, so opening it
    // fails with ELOOP, os error 40.
    const Case cases[] = {
        {"a FIFO", [&](const std::filesystem::path& p) { make_fifo(p); }, "not a regular file"},
        {"a link loop", [](const std::filesystem::path& p) { std::filesystem::create_symlink("config.toml", p); },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        auto config = temp_home_.work() / "config.toml";
        c.make(config);
        headless_.launch();
        // Unlike the files above, a configuration that exists but cannot be read ends the start
        // with code 1.
        EXPECT_EQ(headless_.process().wait_for_exit(10s), 1) << c.name << "\n" << headless_.output();
        // Both the outer chain of causes and the inner reason must appear in the output.
        const std::string lines[] = {"Failed to setup app: Failed to load config: Failed to read config.toml\n",
                                     "Failed to read config.toml: " + c.reason};
        for (const auto& line : lines)
            EXPECT_NE(headless_.output().find(line), std::string::npos) << c.name << "\n" << headless_.output();
        std::filesystem::remove(config);
        std::filesystem::remove(temp_home_.root() / "output.log");
    }
}

// Whatever holds the run lock's name and is no file of ours is set aside and
// the lock taken on a file of our own: a later run on the same data folder
// that does not see the first one's socket still ends, and the log file says
// why of both.
TEST_F(FilesProgramTest, AnOddEntryAtTheRunLockIsSetAsideAndTheLockTaken) {
    const auto lock = app_data() / ".instance.lock";
    const auto log_file = app_data() / "logs" / "orvanta-desk-bridge.log";
    const auto elsewhere = temp_home_.root() / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a symbolic link", [&] { std::filesystem::create_symlink(elsewhere, lock); }},
        {"a FIFO", [&] { make_fifo(lock); }},
        {"a folder", [&] { std::filesystem::create_directories(lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data folder is rebuilt for each case, so nothing set aside in an earlier case
        // remains.
        std::filesystem::remove_all(app_data());
        std::filesystem::create_directories(app_data());
        // The link case points at this file; its content is checked at the end to show it was
        // neither written nor removed.
        write_file(elsewhere, "not ours\n");
        c.make();
        ASSERT_TRUE(headless_.start()) << headless_.output();
        // The message ends with the lock's path and a dot, so only the start of the set-aside name
        // is matched and the rest of that name is not checked.
        EXPECT_NE(read_file(log_file).find(lock.string() + " was " + c.name +
                                           ", not a regular file of this user: set aside as " + lock.string() + "."),
                  std::string::npos)
            << read_file(log_file);

        const auto second_bridge = temp_home_.root() / "second-bridge.json";
        // A separate XDG_RUNTIME_DIR hides the first run's single-instance socket, so only the
        // lock on the shared data folder can stop this run.
        ChildProcess second({"env", "XDG_RUNTIME_DIR=" + (temp_home_.root() / "runtime-2").string(), ODB_PROGRAM_PATH,
                             "--headless", "--bridge-file", second_bridge.string()},
                            temp_home_.work(), temp_home_.root() / "second.log");
        // The second run must end with code 1 and write its reason to the log file it shares with
        // the first.
        EXPECT_EQ(second.wait_for_exit(60s), 1) << read_file(temp_home_.root() / "second.log");
        EXPECT_NE(read_file(log_file).find("Another run of the program uses the data folder " + app_data().string() +
                                           "; this start ends here"),
                  std::string::npos)
            << read_file(log_file);
        // No bridge file shows the second run stopped before it began serving.
        EXPECT_FALSE(std::filesystem::exists(second_bridge)) << "the second run must not run as a full instance";
        EXPECT_EQ(headless_.invoke("get_connection_status").status, 200) << "the first run goes on";
        // The outside file that the link named keeps its content after the lock entry is set
        // aside.
        EXPECT_EQ(read_file(elsewhere), "not ours\n");
        headless_.process().stop();
        std::filesystem::remove(temp_home_.root() / "bridge.json");
        std::filesystem::remove(temp_home_.root() / "output.log");
    }
}

// A run lock that can neither be taken nor set aside (a folder at its name in
// a data folder mounted read-only) ends the start, and the log file says why.
TEST_F(FilesProgramTest, ARunLockThatCannotBeTakenEndsTheStart) {
    const auto lock = app_data() / ".instance.lock";
    std::filesystem::create_directories(lock);
    std::filesystem::create_directories(app_data() / "logs");
    // In a new user and mount namespace mapped to root, the data folder is bind-mounted onto
    // itself and remounted read-only, while its logs folder gets its own bind mount and stays
    // writable so the reason can be logged; shift then drops the folder argument and exec runs the
    // program.
    headless_.run_under({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                         "mount --bind \"$1\" \"$1\" && mount --bind \"$1/logs\" \"$1/logs\" && "
                         "mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                         "sh", app_data().string()});
    headless_.launch();
    // With a folder at the lock's name that cannot be renamed away, the start ends with code 1.
    EXPECT_EQ(headless_.process().wait_for_exit(30s), 1) << headless_.output();
    const auto log_file = app_data() / "logs" / "orvanta-desk-bridge.log";
    EXPECT_NE(read_file(log_file).find("The lock on the data folder " + app_data().string() +
                                       " could not be taken; this start ends here: " + lock.string() +
                                       " is a folder, not a regular file of this user, and cannot be set aside: "
                                       "rename: Read-only file system (os error 30)"),
              std::string::npos)
        << read_file(log_file) << headless_.output();
    // No bridge file shows the program never reached the point of serving.
    EXPECT_FALSE(std::filesystem::exists(headless_.bridge_file())) << "the start must not run";
}

// A record in our private folder is never read through a link: what it
// names is not ours to act on.
TEST_F(FilesProgramTest, ARecordOfThePrivateFolderIsNotReadThroughALink) {
    auto elsewhere = temp_home_.root() / "record";
    write_file(elsewhere, "relay 4242 1\nowner 4243 1\n");
    auto record = private_runtime() / "go2rtc.pid";
    std::filesystem::create_directories(private_runtime());
    ::chmod(private_runtime().c_str(), 0700);
    // The record's name is a link to a file outside the private folder; opening it without
    // following links fails with ELOOP, which the program must report instead of reading the
    // target.
    std::filesystem::create_symlink(elsewhere, record);
    ASSERT_TRUE(headless_.start()) << headless_.output();
    EXPECT_NE(headless_.output().find("Could not read " + record.string() +
                                      ": Too many levels of symbolic links (os error 40)"),
              std::string::npos)
        << headless_.output();
    // The refused record does not stop the start: the program still answers.
    EXPECT_EQ(headless_.invoke("get_config").status, 200);
}

}  // namespace
}  // namespace odb::testing
