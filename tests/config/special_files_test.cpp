// What a store does when its file is not an ordinary file: a FIFO, a link to
// an endless device, a link loop, or a file far larger than any configuration.

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/notifications_config.h"
#include "config/settings.h"
#include "config/window_state.h"
#include "core/log.h"
#include "support/temp_home.h"

namespace odb::config {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

// Members are public so the Store lambdas outside the class can call user_folder; console logging
// is off and lines are captured as in the other config tests.
class SpecialFilesTest : public odb::testing::TempHomeTest {
public:
    SpecialFilesTest() { log::set_console_output(false); }
    std::filesystem::path user_folder() const { return temp_home_.config_home() / "lanternpost-app"; }

protected:
    log::ScopedCapture capture_;
};

// One store under test: where its file lives, a loader reduced to a string, and the prefix its
// read errors carry. config.toml and notifications.toml are relative paths that resolve in the
// current working folder.
struct Store {
    const char* name;
    std::function<std::filesystem::path(const SpecialFilesTest&)> path;
    std::function<std::string()> load;  // the error's full text, or "loaded"
    std::string read_error_prefix;       // what stands before the cause
};

// Reduces a result to "loaded" or the error's full_text, so an expected failure is the store's
// prefix followed by the cause.
template <class T>
std::string outcome(const Result<T>& result) {
    return result ? "loaded" : result.error().full_text();
}

// The window-state store has an empty prefix: its read errors are the cause alone.
const Store kStores[] = {
    {"config.toml", [](const SpecialFilesTest&) { return std::filesystem::path("config.toml"); },
     [] { return outcome(load_config()); }, "Failed to read config.toml: "},
    {"settings.toml", [](const SpecialFilesTest& t) { return t.user_folder() / "settings.toml"; },
     [] { return outcome(load_settings()); }, "Failed to read settings file: "},
    {"window_state.json", [](const SpecialFilesTest& t) { return t.user_folder() / "window_state.json"; },
     [] { return outcome(load_window_state()); }, ""},
    {"notifications.toml", [](const SpecialFilesTest&) { return std::filesystem::path("notifications.toml"); },
     [] { return outcome(load_notifications_config()); }, "Failed to read notifications.toml: "},
};

TEST_F(SpecialFilesTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    struct Kind {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string cause;
    };
    const Kind kinds[] = {
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "not a regular file"},
        // There, and unreadable: not a missing file that defaults stand for.
        {"a link loop", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links (os error 40)"},
        {"a 5 MiB file",
         [](const std::filesystem::path& p) { write_file(p, "# " + std::string(5u << 20, 'x') + "\n"); },
         "the file is larger than 4 MiB"},
    };
    // Made once for the two stores under the user folder; the other two need no folder.
    std::filesystem::create_directories(user_folder());
    for (const auto& store : kStores)
        for (const auto& kind : kinds) {
            auto path = store.path(*this);
            // Each kind is made at the store's path and removed after the check, so the next kind
            // starts from a free name; remove deletes a link itself, loop included.
            kind.make(path);
            // The 5 MiB kind is 2 + 5,242,880 + 1 = 5,242,883 bytes, over the 4,194,304 of 4 MiB.
            EXPECT_EQ(store.load(), store.read_error_prefix + kind.cause) << store.name << " as " << kind.name;
            std::filesystem::remove(path);
        }
}

TEST_F(SpecialFilesTest, AFileJustUnderTheBoundIsRead) {
    // 2 + 4,194,301 + 1 bytes make exactly 4,194,304, which is read: only files larger than 4 MiB
    // are refused.
    write_file("config.toml", "# " + std::string((4u << 20) - 3, 'x') + "\n");
    EXPECT_EQ(outcome(load_config()), "loaded");
}

TEST_F(SpecialFilesTest, ASaveRemovesTheTemporaryFileAnInterruptedSaveLeft) {
    std::filesystem::create_directories(user_folder());
    // Leaves a hidden file named after the target with a hex suffix and .tmp, holding a
    // secret-like value, with access and modification times set an hour back.
    auto leave_temporary = [](const std::filesystem::path& file) {
        auto temporary = file.parent_path() / ("." + file.filename().string() + ".1234567890abcdef.tmp");
        write_file(temporary, "password = \"secret\"\n");
        std::time_t hour_ago = std::time(nullptr) - 3600;
        timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
        ::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
        return temporary;
    };
    // config.toml and notifications.toml are saved in the current working folder.
    auto work = std::filesystem::current_path();
    struct Save {
        std::filesystem::path file;
        std::function<bool()> save;
    };
    const Save saves[] = {
        {work / "config.toml", [] { return bool(save_config(default_config())); }},
        {user_folder() / "settings.toml", [] { return bool(save_settings({})); }},
        {user_folder() / "window_state.json", [] { return bool(write_window_state({})); }},
        {work / "notifications.toml", [] { return bool(save_notifications_config({})); }},
    };
    for (const auto& save : saves) {
        auto temporary = leave_temporary(save.file);
        ASSERT_TRUE(save.save()) << save.file;
        // After each save the leftover is gone and the target is a regular file.
        EXPECT_FALSE(std::filesystem::exists(temporary)) << temporary;
        EXPECT_TRUE(std::filesystem::is_regular_file(save.file));
    }
}

}  // namespace
}  // namespace odb::config
