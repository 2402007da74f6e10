#include "ha/power_actions.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "power_stand_ins.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::ha {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Children of this process that have ended but were never reaped.
int zombie_children() {
    // Counts entries of /proc whose stat line says state Z and whose parent is this process.
    int count = 0;
    DIR* proc = ::opendir("/proc");
    for (dirent* entry; (entry = ::readdir(proc));) {
        // Only numeric names are processes; entries such as self are skipped.
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        // stdio, not a stream: a process that goes while it is read fails the
        // read (ESRCH), and a file stream would throw for that.
        std::FILE* stat = std::fopen((std::string("/proc/") + entry->d_name + "/stat").c_str(), "r");
        // The process may end between readdir and fopen; such an entry is skipped.
        if (!stat)
            continue;
        char buffer[1024] = {};
        // One byte is left unread so the zeroed buffer stays terminated.
        std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, stat);
        std::fclose(stat);
        std::string text(buffer, length);
        // The command name sits in parentheses and may itself hold spaces or ')', so parsing
        // starts after the last ')', where the state letter and the parent pid follow.
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        // Both fields must parse; for example "Z 4321" counts only when 4321 is getpid().
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z')
            ++count;
    }
    ::closedir(proc);
    return count;
}

class PowerActionsTest : public testing::TempHomeTest {
protected:
    void SetUp() override { testing::install_power_stand_ins(temp_home_, stand_ins_); }
    // Initialised before SetUp runs, from temp_home_ of the base fixture.
    std::filesystem::path stand_ins_ = temp_home_.root() / "bin";
};

TEST_F(PowerActionsTest, EachActionRunsItsSystemCommandAndIsReaped) {
    log::ScopedCapture capture;
    // One action per pass, each waited for before the next, so calls.log holds them in call order.
    for (const char* action : {"sleep", "lock", "restart", "shutdown"}) {
        auto started = execute_action(action);
        ASSERT_TRUE(started) << started.error().message();
        // One at a time, so the calls are recorded in order.
        testing::wait_for_power_calls(stand_ins_, capture->texts("app_lib::actions").size());
    }
    // Four calls in order: sleep, lock, restart and shutdown map to these system commands.
    EXPECT_THAT(testing::wait_for_power_calls(stand_ins_, 4),
                ElementsAre("systemctl suspend", "loginctl lock-session", "systemctl reboot", "systemctl poweroff"));
    EXPECT_THAT(capture->texts("app_lib::actions"),
                ElementsAre("Executing sleep command", "Executing lock command", "Executing restart command",
                            "Executing shutdown command"));
    // Reaping may come after the command ended, so the zombie count is polled for up to 20 s
    // before the final check.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(PowerActionsTest, NamesAreComparedExactlyAndUnknownOnesStartNothing) {
    log::ScopedCapture capture;
    // Matching is exact: another case, an empty name, a different word and a trailing space are
    // all unknown.
    for (const char* name : {"Shutdown", "", "reboot", "shutdown "}) {
        // An unknown name still returns success; it only logs a warning naming it.
        EXPECT_TRUE(execute_action(name)) << name;
        EXPECT_TRUE(capture->contains(log::Level::warn, "app_lib::actions", std::string("Unknown action: ") + name));
    }
    EXPECT_FALSE(std::filesystem::exists(stand_ins_ / "calls.log"));
    // power_message matches exactly too: "Lock" gives no message while "sleep" gives a Sleep
    // command.
    EXPECT_FALSE(power_message("Lock"));
    EXPECT_TRUE(std::holds_alternative<command::Sleep>(*power_message("sleep")));
}

TEST_F(PowerActionsTest, AProgramMissingFromThePathIsTheSystemsReason) {
    // PATH names only a folder with no programs, so the spawn itself fails.
    temp_home_.set_env("PATH", (temp_home_.root() / "empty").string());
    auto started = execute_action("shutdown");
    ASSERT_FALSE(started);
    // The error is the spawn's operating-system error, with its number.
    EXPECT_EQ(started.error().message(), "posix_spawn: No such file or directory (os error 2)");
}

// What a failed command said, on either stream, is the failure's text.
TEST_F(PowerActionsTest, ACommandThatFailsGivesItsOwnMessage) {
    struct Case {
        const char* script;
        const char* error;
    };
    // Output on standard error and standard output is trimmed and joined by one space; with no
    // output, the exit status or the signal with its name is the message.
    const Case cases[] = {
        {"echo 'Interactive authentication required.' >&2\nexit 1\n", "Interactive authentication required."},
        {"echo 'Call to PowerOff failed:' >&2\necho '  Access denied  '\nexit 1\n",
         "Call to PowerOff failed: Access denied"},
        {"exit 3\n", "systemctl poweroff ended with exit status: 3"},
        {"kill -9 $$\n", "systemctl poweroff ended with signal: 9 (SIGKILL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Replaces only systemctl, which shutdown runs as "systemctl poweroff".
        testing::write_file(stand_ins_ / "systemctl", std::string("#!/bin/sh\n") + c.script);
        // Each script ends at once, so its outcome decides the result.
        auto done = execute_action("shutdown");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
    }
}

// `systemctl suspend` returns only after the resume: a command still running
// at the bound is under way.
TEST_F(PowerActionsTest, ACommandStillRunningAtTheBoundIsUnderWay) {
    // The stand-in runs while its hold file is there, so the fixture's folder
    // going away can only end it, never leave it waiting for ever.
    auto hold = temp_home_.root() / "hold";
    // Created only once the script leaves its loop, so it proves the command ran on past the
    // bound.
    auto ended = temp_home_.root() / "ended";
    testing::write_file(hold, "");
    // Loops while the hold file exists, then touches the ended file and exits 1.
    testing::write_file(stand_ins_ / "systemctl", "#!/bin/sh\nwhile [ -e '" + hold.string() +
                                                      "' ]; do sleep 0.05; done\ntouch '" + ended.string() +
                                                      "'\nexit 1\n");
    // A 100 ms bound, passed while the script still loops, so the call reports the action as under
    // way.
    auto done = execute_action("sleep", 100ms);
    // Removing the hold lets the script end; its exit 1 comes after the result and does not change
    // it.
    std::filesystem::remove(hold);
    EXPECT_TRUE(done) << done.error().message();
    // The ended file appears, so the command was left running at the bound, not stopped there.
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(ended); }));
}

TEST_F(PowerActionsTest, AnActionTheSettingsDoNotAllowStartsNothing) {
    struct Case {
        const char* action;
        const char* config;
        std::string error;
    };
    // Each switch set to false refuses only its own action; a value that is not a boolean makes
    // the config load fail, and the refusal starts with that load error.
    const Case cases[] = {
        {"shutdown", "[actions]\nallow_shutdown = false\n", "System action 'shutdown' is not allowed by the settings"},
        {"restart", "[actions]\nallow_restart = false\n", "System action 'restart' is not allowed by the settings"},
        {"lock", "[actions]\nallow_lock = false\n", "System action 'lock' is not allowed by the settings"},
        {"sleep", "[actions]\nallow_sleep = false\n", "System action 'sleep' is not allowed by the settings"},
        {"lock", "[actions]\nallow_lock = \"yes\"\n", "System action 'lock' refused: Failed to load config: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Rewritten per case, so each call reads only its case's settings.
        testing::write_file(temp_home_.work() / "config.toml", c.config);
        log::ScopedCapture capture;
        auto started = execute_action(c.action);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().message().starts_with(c.error)) << started.error().message();
        // A refused action logs no "Executing" line under app_lib::actions.
        EXPECT_TRUE(capture->texts("app_lib::actions").empty());
    }
    EXPECT_FALSE(std::filesystem::exists(stand_ins_ / "calls.log"));

    // The file is read for each action: the switch turned on again lets it run.
    testing::write_file(temp_home_.work() / "config.toml", "[actions]\nallow_shutdown = false\n");
    // Only shutdown is off now, so lock runs; the file was read again for this call.
    ASSERT_TRUE(execute_action("lock"));
    EXPECT_THAT(testing::wait_for_power_calls(stand_ins_, 1), ElementsAre("loginctl lock-session"));
}

}  // namespace
}  // namespace odb::ha
