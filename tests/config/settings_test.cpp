/*
 * Tests the settings store and the autostart entry inside a temporary home whose config folder
 * comes from XDG_CONFIG_HOME. Each check looks at the returned values, the file text and the log
 * lines captured under the settings target. The settings tests cover load_settings, save_settings
 * and settings_path: first creation, parse errors, unreadable files, folder errors and the JSON
 * conversion. The autostart tests build the entry text and read it back as a launcher would, with
 * GLib's key-file parser and shell splitting, then compare the result with the argv a /bin/sh
 * start script expects. The last tests launch the written entry through GLib's desktop-file
 * launcher and read what a reporting script recorded.
 */
#include "config/settings.h"

#include <sys/wait.h>

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/autostart.h"
#include "support/temp_home.h"

namespace odb::config {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

// Log target the captured lines are filtered by; only lines logged under it are compared.
constexpr std::string_view kTarget = "app_lib::settings";
// The exact text a save of AppSettings{} writes: one camelCase key per line, in field order, each
// line ending in a newline, so comparing whole files also checks key order.
const std::string kDefaultFile =
    "autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\ncountdownDuration = 10\n";
// The defaults as record::debug_form and the log print them, with snake_case field names, unlike
// the file's camelCase keys.
const std::string kDefaultDebug =
    "AppSettings { auto_start: false, start_minimized: false, minimize_to_tray: false, master_volume: 100, "
    "countdown_duration: 10 }";

// Each test gets a fresh temporary home from TempHomeTest; console output is switched off and
// capture_ collects log lines so they can be compared by target.
class SettingsTest : public odb::testing::TempHomeTest {
protected:
    SettingsTest() { log::set_console_output(false); }
    // Built from the temporary config home, not from settings_path, so a wrong path inside the
    // code under test shows up as a mismatch.
    std::filesystem::path folder() const { return temp_home_.config_home() / "lanternpost-app"; }
    std::filesystem::path file() const { return folder() / "settings.toml"; }
    log::ScopedCapture capture_;
};

TEST_F(SettingsTest, FirstLoadCreatesFolderAndDefaults) {
    // The config home itself does not exist yet, so the first load has to create the whole chain
    // of folders.
    ASSERT_FALSE(std::filesystem::exists(temp_home_.config_home()));
    auto settings = load_settings();
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(*settings, AppSettings{});
    EXPECT_EQ(read_file(file()), kDefaultFile);
    // Two lines in this order: the missing-file notice, then the save of the defaults, which shows
    // the defaults are written to disk and not only returned.
    EXPECT_EQ(capture_->texts(kTarget),
              (std::vector<std::string>{"Settings file not found, creating default settings",
                                        "Saved settings: " + kDefaultDebug}));
    // The next load only reads.
    capture_->clear();
    ASSERT_TRUE(load_settings());
    EXPECT_EQ(capture_->texts(kTarget), std::vector<std::string>{"Loaded settings: " + kDefaultDebug});
}

TEST_F(SettingsTest, SettingsPathFollowsXdgConfigHome) {
    // Resolving the path also creates the folder, which the next check relies on.
    EXPECT_EQ(settings_path(), file());
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    // With XDG_CONFIG_HOME unset the path falls back to $HOME/.config.
    temp_home_.unset_env("XDG_CONFIG_HOME");
    EXPECT_EQ(settings_path(), temp_home_.home() / ".config/lanternpost-app/settings.toml");
}

TEST_F(SettingsTest, FileContentsAndTheirOutcomes) {
    struct Case {
        std::string file;
        std::string outcome;  // the debug form, or the error text
    };
    // The first case has keys out of order and an unknown key, both accepted; the second shows
    // values are taken without range checks, down to the i32 minimum. Each later case fails with
    // the key and a position. For masterVolume the prefix "masterVolume = " is 15 characters, so
    // the bad value starts at column 16; 2147483648 is one past the i32 maximum.
    const Case cases[] = {
        {"countdownDuration = 30\nmasterVolume = 150\nminimizeToTray = true\nstartMinimized = false\nautoStart = true\n"
         "unknown = \"x\"\n",
         "AppSettings { auto_start: true, start_minimized: false, minimize_to_tray: true, master_volume: 150, "
         "countdown_duration: 30 }"},
        {"autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = -5\ncountdownDuration = "
         "-2147483648\n",
         "AppSettings { auto_start: false, start_minimized: false, minimize_to_tray: false, master_volume: -5, "
         "countdown_duration: -2147483648 }"},
        {"autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\n",
         "Failed to parse settings file: missing field `countdownDuration` at line 1 column 1"},
        {"autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 1.5\ncountdownDuration = "
         "10\n",
         "Failed to parse settings file: invalid type: floating point `1.5`, expected i32 for key `masterVolume` at "
         "line 4 column 16"},
        {"autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 2147483648\n"
         "countdownDuration = 10\n",
         "Failed to parse settings file: invalid value: integer `2147483648`, expected i32 for key `masterVolume` at "
         "line 4 column 16"},
        {"autoStart = \"false\"\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 1\ncountdownDuration "
         "= 10\n",
         "Failed to parse settings file: invalid type: string \"false\", expected a boolean for key `autoStart` at "
         "line 1 column 13"},
        {"autoStart = \n", "Failed to parse settings file: Error while parsing key-value pair: expected value, saw "
                           "'\\n' at line 1 column 13"},
    };
    // The folder is made up front so the write succeeds; load then always finds a file and never
    // takes the create-defaults path.
    std::filesystem::create_directories(folder());
    for (const auto& c : cases) {
        write_file(file(), c.file);
        auto settings = load_settings();
        // A success is compared through its debug form and a failure through its message, so one
        // expected string covers either outcome.
        EXPECT_EQ(settings ? record::debug_form(*settings) : settings.error().message(), c.outcome) << c.file;
        // A damaged file is never replaced by the defaults.
        EXPECT_EQ(read_file(file()), c.file);
    }
}

TEST_F(SettingsTest, UnreadableFile) {
    // A directory where the file belongs exists, so no defaults are written, but reading it fails
    // with the system error text (EISDIR, os error 21).
    std::filesystem::create_directories(file());
    auto directory = load_settings();
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Failed to read settings file: Is a directory (os error 21)");
    // The directory is empty, so remove frees the name for a regular file.
    std::filesystem::remove(file());
    // A string value holding bytes that are not valid UTF-8; the message names the read step, not
    // the parse step.
    write_file(file(), "autoStart = \"\xc3\x28\"\n");
    auto not_utf8 = load_settings();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "Failed to read settings file: stream did not contain valid UTF-8");
}

TEST_F(SettingsTest, FolderErrorsReachLoadAndSave) {
    // A regular file where the app folder belongs makes folder creation fail with EEXIST (os error
    // 17), and each of the three calls reports that same message unchanged.
    write_file(folder(), "a file where the folder belongs");
    const std::string expected = "Failed to create config directory: File exists (os error 17)";
    EXPECT_EQ(settings_path().error().message(), expected);
    EXPECT_EQ(load_settings().error().message(), expected);
    EXPECT_EQ(save_settings({}).error().message(), expected);

    // With neither XDG_CONFIG_HOME nor HOME set there is no config directory to resolve.
    temp_home_.unset_env("XDG_CONFIG_HOME");
    temp_home_.unset_env("HOME");
    EXPECT_EQ(settings_path().error().message(), "Could not find config directory");
    EXPECT_EQ(load_settings().error().message(), "Could not find config directory");
    EXPECT_EQ(save_settings({}).error().message(), "Could not find config directory");
}

TEST_F(SettingsTest, SaveReplacesTheFileAndDropsUnknownKeys) {
    std::filesystem::create_directories(folder());
    // An unknown key in the existing file; the save writes the whole file from the struct, so the
    // key is gone afterwards.
    write_file(file(), kDefaultFile + "stale = 1\n");
    // Positional in field order: auto_start, start_minimized, minimize_to_tray, master_volume,
    // countdown_duration.
    AppSettings changed{true, true, false, 42, 25};
    ASSERT_TRUE(save_settings(changed));
    EXPECT_EQ(read_file(file()),
              "autoStart = true\nstartMinimized = true\nminimizeToTray = false\nmasterVolume = 42\n"
              "countdownDuration = 25\n");
    // Round trip: the saved text loads back to an equal value.
    EXPECT_EQ(load_settings(), changed);
}

TEST_F(SettingsTest, FailedWriteReportsTheSystemError) {
    // A directory at the file's path makes the write fail after the folder step has succeeded.
    std::filesystem::create_directories(file());
    auto saved = save_settings({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Failed to write settings file: Is a directory (os error 21)");
    // A failed save logs nothing under the settings target; the "Saved settings" line comes only
    // after a successful write.
    EXPECT_TRUE(capture_->texts(kTarget).empty());
}

TEST_F(SettingsTest, JsonForm) {
    // The JSON form uses the same camelCase keys as the file, compact and in field order.
    EXPECT_EQ(app_settings_to_json({}),
              R"({"autoStart":false,"startMinimized":false,"minimizeToTray":false,"masterVolume":100,"countdownDuration":10})");
    struct Case {
        std::string json;
        std::string outcome;
    };
    // Unknown keys are ignored and every field is required. A float, an integer for a boolean and
    // a null are type errors. An array is read positionally, so two elements fail against five
    // fields. Unlike the file errors, these messages carry no line or column.
    const Case cases[] = {
        {R"({"autoStart":true,"startMinimized":true,"minimizeToTray":true,"masterVolume":0,"countdownDuration":5,"x":1})",
         "AppSettings { auto_start: true, start_minimized: true, minimize_to_tray: true, master_volume: 0, "
         "countdown_duration: 5 }"},
        {R"({"startMinimized":true,"minimizeToTray":true,"masterVolume":0,"countdownDuration":5})",
         "missing field `autoStart`"},
        {R"({"autoStart":true,"startMinimized":true,"minimizeToTray":true,"masterVolume":0})",
         "missing field `countdownDuration`"},
        {R"({"autoStart":true,"startMinimized":true,"minimizeToTray":true,"masterVolume":50.5,"countdownDuration":5})",
         "invalid type: floating point `50.5`, expected i32"},
        {R"({"autoStart":1,"startMinimized":true,"minimizeToTray":true,"masterVolume":0,"countdownDuration":5})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"autoStart":true,"startMinimized":true,"minimizeToTray":true,"masterVolume":0,"countdownDuration":null})",
         "invalid type: null, expected i32"},
        {"[true, false]", "invalid length 2, expected struct AppSettings with 5 elements"},
    };
    for (const auto& c : cases) {
        // Every case is well-formed JSON, so only app_settings_from_json decides the outcome.
        auto settings = app_settings_from_json(nlohmann::json::parse(c.json));
        EXPECT_EQ(settings ? record::debug_form(*settings) : settings.error().message(), c.outcome) << c.json;
    }
}

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// Parses entry text with GLib's key-file parser; a parse failure yields an empty pointer, which
// callers treat as no value.
KeyFile read_key_file(const std::string& entry) {
    KeyFile file(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr))
        file.reset();
    return file;
}

// A key's string value as a launcher reads it.
std::optional<std::string> entry_string(const std::string& entry, const char* key) {
    auto file = read_key_file(entry);
    if (!file)
        return std::nullopt;
    // g_key_file_get_string unescapes the value and returns a newly allocated string the caller
    // frees, hence the g_free deleter; a missing group or key gives null.
    std::unique_ptr<gchar, decltype(&g_free)> value(g_key_file_get_string(file.get(), "Desktop Entry", key, nullptr),
                                                    g_free);
    if (!value)
        return std::nullopt;
    return std::string(value.get());
}

// The command line a desktop launcher makes of the entry: the key-file
// string, its field codes expanded (%% to %), split by the shell rules.
std::vector<std::string> launcher_argv(const std::string& entry) {
    auto exec = entry_string(entry, "Exec");
    if (!exec)
        return {"<no Exec>"};
    // Only %% is expanded: the loop skips the first % of a pair and copies the second, so "100%%"
    // becomes "100%", and a lone % is copied as it is.
    std::string expanded;
    for (const char* p = exec->c_str(); *p; ++p) {
        if (p[0] == '%' && p[1] == '%')
            ++p;
        expanded += *p;
    }
    // g_shell_parse_argv applies shell quoting rules without running a shell; a failure returns a
    // marker that never equals an expected argv, so the test fails visibly.
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr))
        return {"<unparsable Exec>"};
    // The vector copies every string before g_strfreev frees the array and its strings.
    std::vector<std::string> out(argv, argv + g_strv_length(argv));
    g_strfreev(argv);
    return out;
}

// What the entry's Exec runs: the shell, which changes to the folder when it
// is there and then runs the program.
constexpr char kStartScript[] = R"(cd -- "$1" 2>/dev/null; exec "$0")";

// The program arrives as $0 and the folder as $1, so the script uses both as parameters and never
// re-reads them as shell text, whatever characters they hold.
std::vector<std::string> started_through_shell(const std::string& program, const std::string& folder) {
    return {"/bin/sh", "-c", kStartScript, program, folder};
}

// Adds the entry's path under the config home's autostart folder and helpers that write, turn on
// and launch it; the home and log capture come from SettingsTest.
class AutostartTest : public SettingsTest {
protected:
    std::filesystem::path entry() const { return temp_home_.config_home() / "autostart/LanternpostApp.desktop"; }

    // A program that writes its path, its argument count and its folder
    // into launched().
    std::filesystem::path reporting_script(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        // Prints $0, the argument count and the physical working folder, one per line, into the
        // file named by ODB_AUTOSTART_OUT. pwd -P resolves links, which is why the expectations
        // use std::filesystem::canonical, and > truncates, so the file holds only the latest
        // launch.
        write_file(path, "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$(pwd -P)\" > \"$ODB_AUTOSTART_OUT\"\n");
        // owner_all gives read, write and execute to the owner, enough for the launcher to run it.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        // Set in the test's environment so the child launched later finds the output path.
        temp_home_.set_env("ODB_AUTOSTART_OUT", launched().string());
        return path;
    }
    std::filesystem::path launched() const { return temp_home_.root() / "launched.txt"; }

    // Autostart turned on for `program` from `folder`; the test goes on in the home's root.
    void turn_on_from(const std::filesystem::path& folder, const std::filesystem::path& program) {
        std::filesystem::create_directories(folder);
        // set_autostart records the current working folder in the entry, so the folder is entered
        // before the call and left afterwards, letting a test remove or rename it later.
        std::filesystem::current_path(folder);
        ASSERT_TRUE(set_autostart(true, program.string()));
        std::filesystem::current_path(temp_home_.root());
    }

    // Launches the entry as a session does, through GLib's desktop-file
    // launcher, and waits for the child: false with GLib's reason when the
    // launcher refuses it.
    ::testing::AssertionResult launch_entry() {
        // Loading by file name runs GLib's own reading and checks of the entry; null means GLib
        // rejected it.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        if (!info)
            return ::testing::AssertionFailure() << "GLib does not load the entry";
        GPid pid = 0;
        auto remember_pid = [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; };
        GError* error = nullptr;
        // G_SPAWN_DO_NOT_REAP_CHILD keeps the child's pid valid for waitpid, and the callback
        // stores it in pid.
        gboolean launched = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, remember_pid, &pid, &error);
        g_object_unref(info);
        if (!launched) {
            auto failure = ::testing::AssertionFailure() << (error ? error->message : "not launched");
            g_clear_error(&error);
            return failure;
        }
        int status = 0;
        // pid stays 0 if the callback never ran; waiting for the script to exit means its output
        // file is complete when the test reads it.
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return ::testing::AssertionFailure() << "no child to wait for";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(AutostartTest, ExecRunsExactlyThePath) {
    // Blanks, shell metacharacters, a literal percent sign, newline, tab, carriage return and
    // non-ASCII letters; each path must come back from key-file and shell parsing as one unchanged
    // argument.
    const std::string paths[] = {
        "/usr/bin/lanternpost",
        "/opt/Lanternpost App/bin/lanternpost app",
        "/tmp/q\"uote/back\\slash/`tick`/$HOME/100%/x",
        "/tmp/semi;colon & pipe|'single' (paren) *star? ~tilde #hash <>",
        "/tmp/new\nline/tab\there/cr\rx",
        "/tmp/ünïcødé/✓",
    };
    for (const auto& path : paths) {
        auto text = platform::autostart_entry_text(path, "/home/me");
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(launcher_argv(*text), started_through_shell(path, "/home/me")) << *text;
    }
    // A BEL control character and a lone 0xff byte, which is not valid UTF-8, cannot be written
    // into an entry, so the text is refused.
    EXPECT_FALSE(platform::autostart_entry_text("/tmp/bell\a", "/home/me"));
    EXPECT_FALSE(platform::autostart_entry_text("/tmp/\xff", "/home/me"));
}

// The folder reaches the shell as a launcher reads it back, blanks at its
// ends and every escape included; one no entry can hold is refused.
TEST_F(AutostartTest, TheShellGetsExactlyTheWorkingFolder) {
    // The second folder starts and ends with a blank, and these must reach the shell as part of
    // the folder.
    const std::string folders[] = {
        "/home/me/Orvanta Desk",
        " leading blank/and trailing ",
        "/tmp/back\\slash/q\"uote/100%/$HOME/`tick`/a;b/[x]=y/#z",
        "/tmp/new\nline/tab\there/cr\rx",
        "/tmp/ünïcødé/✓",
    };
    for (const auto& folder : folders) {
        auto text = platform::autostart_entry_text("/usr/bin/lanternpost", folder);
        ASSERT_TRUE(text) << folder;
        EXPECT_EQ(launcher_argv(*text), started_through_shell("/usr/bin/lanternpost", folder)) << *text;
        // No Path=: a launcher refuses the whole entry once that folder is gone.
        EXPECT_EQ(entry_string(*text, "Path"), std::nullopt) << *text;
    }
    // An escape sequence, DEL and an invalid UTF-8 pair are refused along with BEL, all under the
    // same message prefix.
    for (const std::string folder : {"/tmp/bell\a", "/tmp/\x1b[0m", "/tmp/del\x7f", "/tmp/\xc3\x28"}) {
        auto refused = platform::autostart_entry_text("/usr/bin/lanternpost", folder);
        ASSERT_FALSE(refused) << folder;
        EXPECT_TRUE(refused.error().message().starts_with("the working folder cannot stand in a desktop entry: "))
            << refused.error().message();
    }
}

TEST_F(AutostartTest, OnWritesTheEntryAndOffRemovesIt) {
    ASSERT_TRUE(set_autostart(true, "/opt/first path/app"));
    // A second call with autostart on replaces the entry instead of adding one; the file count
    // below checks this.
    ASSERT_TRUE(set_autostart(true, "/opt/second path/app"));
    // The file's \\" becomes \" after key-file unescaping and then " after shell parsing, so the
    // -c argument reads cd -- "$1" 2>/dev/null; exec "$0". The program and the current folder
    // follow as separate quoted arguments.
    EXPECT_EQ(read_file(entry()),
              "[Desktop Entry]\nType=Application\nName=LanternpostApp\n"
              R"(Exec=/bin/sh -c "cd -- \\"\\$1\\" 2>/dev/null; exec \\"\\$0\\"" "/opt/second path/app" ")" +
                  std::filesystem::current_path().string() + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    ASSERT_TRUE(set_autostart(false, "/opt/second path/app"));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    // Off again, with no entry, is success too.
    ASSERT_TRUE(set_autostart(false, "/opt/second path/app"));
    // Each call logs one line, including the repeated off with nothing to remove.
    EXPECT_EQ(capture_->texts(kTarget),
              (std::vector<std::string>{"Enabled autostart for: /opt/first path/app",
                                        "Enabled autostart for: /opt/second path/app", "Disabled autostart",
                                        "Disabled autostart"}));
}

TEST_F(AutostartTest, Failures) {
    // A directory at the entry's path: writing and deleting both fail with EISDIR, each under its
    // own message.
    std::filesystem::create_directories(entry());
    EXPECT_EQ(set_autostart(true, "/x").error().message(),
              "Failed to set autostart registry value: Is a directory (os error 21)");
    EXPECT_EQ(set_autostart(false, "/x").error().message(),
              "Failed to delete autostart registry value: Is a directory (os error 21)");
    // The autostart folder replaced by a regular file makes opening it fail with ENOTDIR (os error
    // 20).
    std::filesystem::remove_all(entry().parent_path());
    write_file(entry().parent_path(), "a file where the folder belongs");
    EXPECT_EQ(set_autostart(true, "/x").error().message(), "Failed to open registry key: Not a directory (os error 20)");
    // None of the failures logs under the settings target.
    EXPECT_TRUE(capture_->texts(kTarget).empty());
}

// Started from a folder no entry can name, autostart is refused and the
// entry already there stays: none that starts the program elsewhere.
TEST_F(AutostartTest, AWorkingFolderNoEntryCanHoldIsRefused) {
    // A valid entry first, so the refusal can be seen to leave it untouched.
    ASSERT_TRUE(set_autostart(true, "/opt/app"));
    const auto before = read_file(entry());
    // A real folder with a BEL in its name, entered so that set_autostart reads it as the current
    // folder.
    auto odd = temp_home_.root() / "bell\a";
    std::filesystem::create_directories(odd);
    std::filesystem::current_path(odd);
    EXPECT_EQ(set_autostart(true, "/opt/app").error().message(),
              "Failed to set autostart registry value: the working folder cannot stand in a desktop entry: the text "
              "holds a control character that a desktop entry cannot hold");
    EXPECT_EQ(read_file(entry()), before);
}

// The entry as a real launcher runs it: GLib's desktop-file launcher
// starts a script whose path needs every kind of quoting, in the folder
// autostart was turned on from.
TEST_F(AutostartTest, GlibLauncherStartsTheExecutable) {
    // Quotes, $, backticks and a backslash in the script's folder, plus a blank in its file name,
    // exercise every escaping layer at once.
    auto folder = temp_home_.root() / "dir with \"odd\" $name `x` \\ back";
    auto script = reporting_script(folder / "run me.sh");
    // Turned on from a folder of its own; the launcher runs elsewhere.
    auto started_in = temp_home_.root() / " started in \"here\" \\ $x ";
    // turn_on_from returns to the home's root, so the recorded folder differs from the one the
    // launcher starts in.
    turn_on_from(started_in, script);

    ASSERT_TRUE(launch_entry());
    // The count is 0 because exec "$0" passes no arguments on; the folder printed is the recorded
    // one, in canonical form to match pwd -P.
    EXPECT_EQ(read_file(launched()),
              script.string() + "\n0\n" + std::filesystem::canonical(started_in).string() + "\n");
}

// A folder autostart was turned on from that has since been removed (a
// moved checkout, a tidied download) must not keep the program from
// starting at login: it starts in the launcher's folder instead.
TEST_F(AutostartTest, GlibLauncherStartsTheExecutableWhenItsFolderIsGone) {
    auto script = reporting_script(temp_home_.root() / "run me.sh");
    auto started_in = temp_home_.root() / "checkout";
    turn_on_from(started_in, script);
    // With the folder gone, cd fails silently and exec still runs, so the script reports the
    // home's root, where turn_on_from left the test.
    std::filesystem::remove_all(started_in);

    ASSERT_TRUE(launch_entry());
    EXPECT_EQ(read_file(launched()),
              script.string() + "\n0\n" + std::filesystem::canonical(temp_home_.root()).string() + "\n");
}

// A folder missing at one login (on a drive not yet mounted) starts the
// program in the session's folder; that start points the entry at the
// program, moved meanwhile, but keeps the folder: once the drive is back,
// the next login starts the program there again, beside its config.toml.
TEST_F(AutostartTest, AStartElsewhereKeepsTheFolderTheEntryNames) {
    auto folder = temp_home_.root() / "on a drive";
    turn_on_from(folder, reporting_script(temp_home_.root() / "old" / "run me.sh"));
    auto unmounted = temp_home_.root() / "unmounted";
    // After the rename the entry still names a path that no longer exists.
    std::filesystem::rename(folder, unmounted);

    // The old script stays in place, so the launch below still runs it, in the launcher's folder.
    auto moved = reporting_script(temp_home_.root() / "moved" / "run me.sh");
    ASSERT_TRUE(launch_entry());  // the login without the drive
    // The entry now names the moved script; the final check shows the folder it names is kept, not
    // replaced by the folder this start ran in.
    auto followed = follow_program_in_autostart(moved.string());
    ASSERT_TRUE(followed) << followed.error().message();

    std::filesystem::rename(unmounted, folder);
    ASSERT_TRUE(launch_entry());
    // The second launch overwrote the output: the moved script ran, in the restored folder.
    EXPECT_EQ(read_file(launched()), moved.string() + "\n0\n" + std::filesystem::canonical(folder).string() + "\n");
}

}  // namespace
}  // namespace odb::config
