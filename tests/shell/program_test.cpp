// The real program in its headless shell, driven over the bridge as the
// pages and the user would drive it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_descriptor.h"
#include "support/headless_program.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture for each test: temp_home_ comes from TempHomeTest, and headless_ is built on it.
// program_ and bridge_ are references into headless_, so they must stay declared after headless_,
// because members are initialised in declaration order. Helpers read the program's output and
// window records again on every call, so a check always sees the latest state.
class ProgramTest : public TempHomeTest {
protected:
    const std::filesystem::path& root() const { return temp_home_.root(); }
    std::filesystem::path work() const { return temp_home_.work(); }
    // The folder where the tests write window_state.json and settings.toml before a start, and
    // read them back after commands.
    std::filesystem::path settings_folder() const { return temp_home_.config_home() / "lanternpost-app"; }

    // Starts the program and waits for its bridge; false when it ended first.
    bool start(std::vector<std::string> extra = {}) { return headless_.start(std::move(extra)); }
    // The program's captured output text. Every log check below searches this text, so a line
    // counts wherever it appears in the run.
    std::string output() const { return headless_.output(); }
    // Polls the whole output until the text appears or the timeout passes (10 s by default). It
    // returns false on timeout instead of hanging. A line written earlier in the same run also
    // satisfies it.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return HeadlessProgram::eventually([&] { return output().find(text) != std::string::npos; }, timeout);
    }
    // The lines logged under one target. Targets are kept apart: "app_lib" and "app_lib::settings"
    // are compared as separate lists below.
    std::vector<std::string> log_lines(const std::string& target) const { return headless_.log_lines(target); }
    json windows() const { return headless_.windows(); }
    // One window record by label. A null result means no such window exists, which is how the
    // tests check that the splash has closed.
    json window(const std::string& label) const { return headless_.window(label); }

    HeadlessProgram headless_{temp_home_};
    ChildProcess& program_ = headless_.process();
    Bridge& bridge_ = headless_.bridge();
};

TEST_F(ProgramTest, StartsWithSplashAndMainWindowAndLogsTheStartUp) {
    // The --monitor value is WIDTHxHEIGHT@SCALE. The splash size below is derived from it.
    ASSERT_TRUE(start({"--monitor", "2560x1440@1.25"})) << output();

    // The tests rely on this order: the main window's record comes first and the splash's second.
    auto records = windows();
    ASSERT_EQ(records.size(), 2u) << records.dump();
    EXPECT_EQ(records[0]["label"], "main");
    EXPECT_EQ(records[0]["title"], "Orvanta Desk Bridge");
    EXPECT_EQ(records[0]["options"]["decorations"], false);
    EXPECT_EQ(records[0]["options"]["acceleratedCompositing"], true);
    auto splash = records[1];
    EXPECT_EQ(splash["label"], "splash");
    EXPECT_EQ(splash["title"], "Loading...");
    auto executable_folder = std::filesystem::path(ODB_PROGRAM_PATH).parent_path();
    EXPECT_EQ(splash["url"], "file://" + (executable_folder / "assets" / "splash.html").string());
    // The inner size is the monitor divided by its scale: 2560 / 1.25 = 2048 and 1440 / 1.25 =
    // 1152.
    EXPECT_EQ(splash["options"]["innerSize"], json({{"width", 2048.0}, {"height", 1152.0}}));
    for (const char* option : {"transparent", "alwaysOnTop", "skipTaskbar", "clickThrough"})
        EXPECT_EQ(splash["options"][option], true) << option;
    for (const char* option : {"decorations", "shadow", "resizable"})
        EXPECT_EQ(splash["options"][option], false) << option;

    // The start copies a default image into the data folder. The virtual_camera log line checked
    // further down names the same path.
    auto placeholder = temp_home_.data_home() / "io.orvanta.deskbridge" / "placeholder.png";
    EXPECT_TRUE(std::filesystem::exists(placeholder));
    auto start_up = log_lines("app_lib");
    // Focus-change lines are dropped so that the exact comparison covers only the fixed start-up
    // sequence, which they are not part of.
    std::erase_if(start_up, [](const std::string& line) { return line.find(" focus changed: ") != std::string::npos; });
    // With no window_state.json, the default place is logged as 900x700 at (100, 100).
    EXPECT_EQ(start_up,
              (std::vector<std::string>{
                  "Application starting...",
                  "Loading splash from: file://" + (executable_folder / "assets" / "splash.html").string(),
                  "Splash window created",
                  "Loaded app settings: start_minimized=false, minimize_to_tray=false",
                  "System tray created with menu",
                  "Applied saved window position: 900x700 at (100, 100)",
                  // Started without config.toml.
                  "config.toml not found in " + temp_home_.work().string() +
                      ", using default configuration (see config.example.toml)",
                  "Application setup complete",
              }));
    // A missing settings file is replaced by defaults and saved at once. The second line shows
    // every default value.
    EXPECT_EQ(log_lines("app_lib::settings"),
              (std::vector<std::string>{"Settings file not found, creating default settings",
                                        "Saved settings: AppSettings { auto_start: false, start_minimized: false, "
                                        "minimize_to_tray: false, master_volume: 100, countdown_duration: 10 }"}));
    EXPECT_EQ(log_lines("app_lib::virtual_camera"),
              std::vector<std::string>{"Copied default placeholder to " + placeholder.string()});
    // Right after the start, the connection is reported as not yet made.
    EXPECT_EQ(bridge_.invoke("get_connection_status").body, R"({"connected":false,"message":"Connecting..."})");
    // The Home Assistant link starts at once and reports its first step, on
    // a thread of its own: the line may come a moment after the start-up.
    json logs;
    // The check polls get_logs until at least two entries exist, parsing each reply anew.
    ASSERT_TRUE(HeadlessProgram::eventually([&] {
        logs = json::parse(bridge_.invoke("get_logs").body);
        return logs.is_array() && logs.size() >= 2;
    })) << logs.dump();
    // The order is fixed: the config note comes first, then the device identifier.
    EXPECT_TRUE(logs[0].get<std::string>().starts_with("config.toml not found in ")) << logs.dump();
    EXPECT_TRUE(logs[1].get<std::string>().starts_with("Device ID: pc_")) << logs.dump();
}

// The saved size 500x400 is below the minimum, so each side is raised, to 800x600. The saved
// position (-50, 20) is kept.
TEST_F(ProgramTest, ASavedWindowStateIsAppliedWithTheMinimumSizeAndStartMinimized) {
    std::filesystem::create_directories(settings_folder());
    std::ofstream(settings_folder() / "window_state.json") << R"({"x": -50, "y": 20, "width": 500, "height": 400})";
    std::ofstream(settings_folder() / "settings.toml")
        << "autoStart = false\nstartMinimized = true\nminimizeToTray = false\nmasterVolume = 100\n"
           "countdownDuration = 10\n";
    // "--monitor none" makes the program find no monitor, which also forces the splash's fallback
    // size.
    ASSERT_TRUE(start({"--monitor", "none"})) << output();
    EXPECT_TRUE(wait_for_log("Applied saved window position: 800x600 at (-50, 20)"));
    EXPECT_TRUE(wait_for_log("Window started minimized as per settings"));
    // Without a monitor, the splash uses 1920x1080 instead of a scaled screen size.
    EXPECT_TRUE(wait_for_log("Could not detect primary monitor, using default splash size (1920x1080)"));
    auto main = window("main");
    EXPECT_EQ(main["position"], json({{"x", -50}, {"y", 20}}));
    EXPECT_EQ(main["size"], json({{"width", 800}, {"height", 600}}));
    EXPECT_EQ(main["minimized"], true);
    EXPECT_EQ(window("splash")["options"]["innerSize"], json({{"width", 1920.0}, {"height", 1080.0}}));
}

// The page ends its start with show_window: started minimised, the splash
// closes and the main window stays minimised until the tray shows it.
TEST_F(ProgramTest, StartMinimizedKeepsTheMainWindowMinimizedThroughThePagesShowWindow) {
    // Only startMinimized differs from the defaults here. No window state is written.
    std::filesystem::create_directories(settings_folder());
    std::ofstream(settings_folder() / "settings.toml")
        << "autoStart = false\nstartMinimized = true\nminimizeToTray = false\nmasterVolume = 100\n"
           "countdownDuration = 10\n";
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(window("main")["minimized"], true);

    // The page's show_window closes the splash even while the main window stays minimised.
    EXPECT_EQ(bridge_.invoke("show_window").status, 200) << output();
    EXPECT_TRUE(window("splash").is_null()) << windows().dump();
    EXPECT_EQ(window("main")["minimized"], true) << output();
    EXPECT_TRUE(wait_for_log("Main window left minimized as per settings")) << output();

    // The tray's Show item is what finally restores the window.
    EXPECT_EQ(bridge_.post("/tray/menu/show").status, 200);
    EXPECT_EQ(window("main")["minimized"], false);
    EXPECT_EQ(window("main")["visible"], true);
    // Only the start's own call is held back.
    ASSERT_TRUE(bridge_.invoke("minimize_window").status == 200);
    EXPECT_EQ(bridge_.invoke("show_window").status, 200);
    EXPECT_EQ(window("main")["minimized"], false) << output();
}

// (5000, 4000) lies outside the 1920x1080 monitor, so the saved place cannot be used as it is.
TEST_F(ProgramTest, ASavedPlaceOnAnUnpluggedScreenIsCentredOnThePrimaryMonitor) {
    std::filesystem::create_directories(settings_folder());
    std::ofstream(settings_folder() / "window_state.json") << R"({"x": 5000, "y": 4000, "width": 900, "height": 700})";
    // --work-area is X,Y,WIDTHxHEIGHT. Centring 900x700 in 1920x1040 gives x = (1920 - 900) / 2 =
    // 510 and y = (1040 - 700) / 2 = 170.
    ASSERT_TRUE(start({"--monitor", "1920x1080", "--work-area", "0,0,1920x1040"})) << output();
    EXPECT_TRUE(wait_for_log("Applied saved window position: 900x700 at (510, 170)")) << output();
    EXPECT_EQ(window("main")["position"], json({{"x", 510}, {"y", 170}}));
    // "Show Window" now shows it where it can be seen.
    EXPECT_EQ(bridge_.post("/tray/menu/show").status, 200);
    EXPECT_EQ(window("main")["visible"], true);
}

// A width of -1 makes the window state unreadable. A settings file holding only startMinimized
// lacks the other required fields.
TEST_F(ProgramTest, AnUnreadableWindowStateSkipsThePlaceAndTheMinimising) {
    std::filesystem::create_directories(settings_folder());
    std::ofstream(settings_folder() / "window_state.json") << R"({"x": 1, "y": 2, "width": -1, "height": 400})";
    std::ofstream(settings_folder() / "settings.toml") << "startMinimized = true\n";  // unreadable too
    ASSERT_TRUE(start()) << output();
    auto lines = log_lines("app_lib");
    // The user learns why the settings were not used.
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const std::string& line) {
                                        // The parse error is logged exactly once, with the note
                                        // that the defaults replace it.
                                        return line.starts_with("Failed to parse settings file: missing field `autoStart`") &&
                                               line.ends_with("; using the default settings");
                                    }),
              1)
        << output();
    // The defaults take over, so start_minimized is false even though the file asked for true.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Loaded app settings: start_minimized=false, minimize_to_tray=false"),
              lines.end());
    // The unreadable window state applies no place at all, not even a partial one.
    for (const auto& line : lines)
        EXPECT_FALSE(line.starts_with("Applied saved window position")) << line;
    EXPECT_EQ(window("main")["minimized"], false);
}

TEST_F(ProgramTest, ABrokenConfigStopsTheStart) {
    // The port is given as a string where a number is expected, so parsing config.toml fails.
    std::ofstream(work() / "config.toml") << "[mqtt]\nport = \"1883\"\n";
    // start returns false because the program ends before its bridge is up. wait_for_exit then
    // gives its exit code, 1.
    EXPECT_FALSE(start()) << output();
    EXPECT_EQ(program_.wait_for_exit(10s), 1);
    EXPECT_NE(output().find("Failed to setup app: Failed to load config: Failed to parse config.toml"),
              std::string::npos)
        << output();
    // Beside it, what a user needs to mend the file.
    EXPECT_NE(output().find("Failed to parse config.toml: invalid type: string \"1883\", expected u16 for key "
                            "`mqtt.port` at line 2 column 8"),
              std::string::npos)
        << output();
}

TEST_F(ProgramTest, CallsQueuedDuringAFailedStartAreRefused) {
    // Large enough that reading it gives the callers time to line up.
    std::ofstream(work() / "config.toml") << "# " << std::string(3u << 20, 'x') << "\n[mqtt]\nport = \"1883\"\n";
    // launch does not wait for the bridge. The loop below polls every millisecond until the bridge
    // file can be read, the program ends, or 30 s pass.
    headless_.launch();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<Bridge> written;
    while (!(written = headless_.read_bridge()) && program_.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // If no bridge was ever written, the callers would have nothing to queue on and the test would
    // prove nothing.
    ASSERT_TRUE(written) << output();
    // One copy of the bridge is shared by every caller thread.
    Bridge bridge = *written;
    std::vector<HttpResponse> replies(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < replies.size(); ++i)
        callers.emplace_back([&, i] { replies[i] = bridge.invoke(i % 2 ? "get_logs" : "get_connection_status"); });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(program_.wait_for_exit(20s), 1) << output();
    // Replies with status 0 are not checked. Every reply that does carry a status must be the
    // refusal.
    for (const auto& reply : replies)
        if (reply.status != 0) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, R"("The application failed to start")");
        }
    auto text = output();
    // Everything after the fatal line must be free of window events, so the search starts at that
    // line's offset.
    auto fatal = text.find("Failed to setup app: Failed to load config: Failed to parse config.toml");
    ASSERT_NE(fatal, std::string::npos) << text;
    EXPECT_EQ(text.find("focus changed", fatal), std::string::npos) << "no window event after the fatal line:\n"
                                                                    << text.substr(fatal);
}

TEST_F(ProgramTest, ShowWindowClosesTheSplashAndTheMainWindowHidesToTheTray) {
    ASSERT_TRUE(start()) << output();
    // A command that returns nothing replies with the JSON text null.
    EXPECT_EQ(bridge_.invoke("show_window").body, "null");
    EXPECT_TRUE(window("splash").is_null());
    EXPECT_TRUE(wait_for_log("Splash screen closed"));
    EXPECT_TRUE(wait_for_log("Main window shown and focused after loading"));

    // A close request on the main window hides it instead of closing it.
    EXPECT_EQ(bridge_.post("/windows/main/close-request").status, 200);
    EXPECT_TRUE(wait_for_log("Main window hidden to tray — virtual cameras remain active"));
    EXPECT_EQ(window("main")["visible"], false);

    // A click on the tray icon shows the window and focuses it.
    EXPECT_EQ(bridge_.post("/tray/click").status, 200);
    EXPECT_TRUE(wait_for_log("Window restored from tray click"));
    EXPECT_EQ(window("main")["visible"], true);
    EXPECT_EQ(window("main")["focused"], true);

    // The window is hidden again so that the tray menu's Show item has something to restore.
    EXPECT_EQ(bridge_.post("/windows/main/close-request").status, 200);
    EXPECT_EQ(bridge_.post("/tray/menu/show").status, 200);
    EXPECT_TRUE(wait_for_log("Window restored from tray"));
    EXPECT_EQ(window("main")["visible"], true);

    // A second show_window only shows the main window again.
    EXPECT_EQ(bridge_.invoke("show_window").body, "null");
}

TEST_F(ProgramTest, OverlappingShowWindowCallsBothSucceed) {
    ASSERT_TRUE(start()) << output();
    // Four threads call show_window together, though only one of them can find the splash still
    // open.
    std::vector<std::string> replies(4);
    std::vector<std::thread> callers;
    for (auto& reply : replies)
        callers.emplace_back([&] { reply = bridge_.invoke("show_window").body; });
    for (auto& caller : callers)
        caller.join();
    // Every overlapping call gets the plain null reply. None of them fails on the splash that is
    // already gone.
    for (const auto& reply : replies)
        EXPECT_EQ(reply, "null");
    EXPECT_TRUE(window("splash").is_null());
}

TEST_F(ProgramTest, SplashCommandAndOtherWindowsClose) {
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(bridge_.invoke("show_window").body, "null");
    // After show_window closed the first splash, this call creates a new one.
    EXPECT_EQ(bridge_.invoke("show_splash_window").body, "null");
    EXPECT_TRUE(wait_for_log("Splash window created and shown"));
    // A second call finds the new splash and brings it to the front instead of making another.
    EXPECT_EQ(bridge_.invoke("show_splash_window").body, "null");
    EXPECT_TRUE(wait_for_log("Splash window already exists, bringing to front"));

    // A close request on the splash is logged as ignored, yet the splash is still destroyed and
    // its record disappears.
    EXPECT_EQ(bridge_.post("/windows/splash/close-request").status, 200);
    EXPECT_TRUE(wait_for_log("Ignoring close event for window: splash"));
    EXPECT_TRUE(wait_for_log("🔥 Window DESTROYED: splash"));
    EXPECT_TRUE(window("splash").is_null());
}

TEST_F(ProgramTest, MinimizeFollowsTheTraySetting) {
    ASSERT_TRUE(start()) << output();
    // Builds the update_app_settings argument: all five fields under "settings", with only
    // minimizeToTray varying.
    auto settings = [](bool to_tray) {
        return json({{"settings",
                      {{"autoStart", false}, {"startMinimized", false}, {"minimizeToTray", to_tray},
                       {"masterVolume", 100}, {"countdownDuration", 10}}}})
            .dump();
    };
    // With minimizeToTray off, minimising leaves the window minimised and still visible.
    EXPECT_EQ(bridge_.invoke("minimize_window").body, "null");
    EXPECT_EQ(window("main")["minimized"], true);
    EXPECT_TRUE(wait_for_log("Window minimized"));

    EXPECT_EQ(bridge_.invoke("update_app_settings", settings(true)).body, "null");
    EXPECT_TRUE(wait_for_log("Settings updated successfully"));
    // The window is shown first, so the next minimise starts from a shown window.
    EXPECT_EQ(bridge_.invoke("show_window").body, "null");
    // With minimizeToTray on, the same command hides the window instead of minimising it.
    EXPECT_EQ(bridge_.invoke("minimize_window").body, "null");
    EXPECT_TRUE(wait_for_log("Window hidden to tray"));
    EXPECT_EQ(window("main")["visible"], false);
    // The settings come back with camelCase keys, in this order, carrying the change just saved.
    EXPECT_EQ(bridge_.invoke("get_app_settings").body,
              R"({"autoStart":false,"startMinimized":false,"minimizeToTray":true,"masterVolume":100,"countdownDuration":10})");
}

TEST_F(ProgramTest, UpdateAppSettingsAppliesAutostartBeforeSaving) {
    ASSERT_TRUE(start()) << output();
    // Both autoStart and masterVolume vary. The failing update below saves a volume of 20, which
    // must never reach the file.
    auto settings = [](bool auto_start, int volume) {
        return json({{"settings",
                      {{"autoStart", auto_start}, {"startMinimized", false}, {"minimizeToTray", false},
                       {"masterVolume", volume}, {"countdownDuration", 10}}}})
            .dump();
    };
    // The autostart entry lives under the config home's autostart folder.
    auto entry = temp_home_.config_home() / "autostart" / "LanternpostApp.desktop";
    EXPECT_EQ(bridge_.invoke("update_app_settings", settings(true, 150)).body, "null");
    // The Exec line names this executable in quotes, with a space on each side.
    EXPECT_NE(read_file(entry).find(" \"" + std::string(ODB_PROGRAM_PATH) + "\" "), std::string::npos)
        << read_file(entry);
    // At login it starts where it was turned on, beside its config.toml.
    EXPECT_NE(read_file(entry).find("\" \"" + std::filesystem::canonical(work()).string() + "\"\n"),
              std::string::npos)
        << read_file(entry);
    EXPECT_TRUE(wait_for_log("Enabled autostart for: " + std::string(ODB_PROGRAM_PATH)));
    // Turning autostart off deletes the entry file.
    EXPECT_EQ(bridge_.invoke("update_app_settings", settings(false, 150)).body, "null");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(wait_for_log("Disabled autostart"));

    // An autostart change that fails leaves settings.toml as it was.
    auto before = read_file(settings_folder() / "settings.toml");
    // A folder at the entry's path makes the autostart write fail.
    std::filesystem::create_directories(entry);
    auto refused = bridge_.invoke("update_app_settings", settings(true, 20));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("Failed to set autostart registry value: "), std::string::npos) << refused.body;
    // The failed autostart change stops the update before settings.toml is written, so the file is
    // unchanged byte for byte.
    EXPECT_EQ(read_file(settings_folder() / "settings.toml"), before);
}

// With autostart on, a start points the entry at this executable when it
// has moved, and keeps all else of it: the folder it names (only a Settings
// change sets that: a start elsewhere may only mean that the folder was not
// there at login) and what the desktop's own startup settings did to it.
TEST_F(ProgramTest, EachStartWithAutostartOnPointsTheEntryAtThisProgramAndKeepsTheRest) {
    std::filesystem::create_directories(settings_folder());
    // Autostart is already on, so each start below rewrites the entry.
    std::ofstream(settings_folder() / "settings.toml")
        << "autoStart = true\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\n"
           "countdownDuration = 10\n";
    auto entry = temp_home_.config_home() / "autostart" / "LanternpostApp.desktop";
    std::filesystem::create_directories(entry.parent_path());
    // The sh -c script the entry runs, written with the entry's escaping. Its arguments are the
    // program, as $0, and the folder, as $1. It changes to the folder, discarding any error, then
    // execs the program.
    const std::string script = R"("cd -- \\"\\$1\\" 2>/dev/null; exec \\"\\$0\\"")";
    const std::string head = "[Desktop Entry]\nType=Application\nName=LanternpostApp\n";
    const std::string tail = "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    const std::string program = ODB_PROGRAM_PATH;
    // Each case gives the entry before a start and the expected entry after it. An absent entry
    // stays absent. The Path= form becomes the script form with the same folder. A Hidden=true
    // entry keeps its flag and its folder, with only the program path replaced.
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;
    } cases[] = {
        {"an entry the desktop deleted", std::nullopt, std::nullopt},
        {"the older form, run in its Path= folder",
         head + "Exec=\"/moved/away/orvanta-desk-bridge\"\nPath=/moved/away\n" + tail,
         head + "Exec=/bin/sh -c " + script + " \"" + program + "\" \"/moved/away\"\n" + tail},
        {"an entry for a program since moved, hidden by the desktop",
         head + "Exec=/bin/sh -c " + script + " \"/moved/away/orvanta-desk-bridge\" \"/on/a/drive\"\n" + tail +
             "Hidden=true\n",
         head + "Exec=/bin/sh -c " + script + " \"" + program + "\" \"/on/a/drive\"\n" + tail + "Hidden=true\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round stops the last run and deletes its bridge and output files, so start waits
        // for this run's bridge and every check reads only this run's output.
        program_.stop();
        std::filesystem::remove(root() / "bridge.json");
        std::filesystem::remove(root() / "output.log");
        std::filesystem::remove(entry);
        if (c.before)
            write_file(entry, *c.before);
        ASSERT_TRUE(start()) << output();
        // A case with no expected entry checks that the start did not recreate one the desktop
        // deleted.
        if (c.after)
            EXPECT_EQ(read_file(entry), *c.after);
        else
            EXPECT_FALSE(std::filesystem::exists(entry));
    }

    // Off, the Settings switch removes it.
    EXPECT_EQ(bridge_.invoke("update_app_settings",
                             json({{"settings",
                                    {{"autoStart", false}, {"startMinimized", false}, {"minimizeToTray", false},
                                     {"masterVolume", 100}, {"countdownDuration", 10}}}})
                                 .dump())
                  .body,
              "null");
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ProgramTest, CommandRepliesAndInvalidArguments) {
    ASSERT_TRUE(start()) << output();
    // One command call: its name, its JSON arguments, the status expected and the exact reply
    // body. An empty body means only the status is checked.
    struct Case {
        std::string command;
        std::string arguments;
        long status;
        std::string body;
    };
    // Names match exactly: a capital letter or a trailing space gives 404. A negative width and a
    // missing key give 400 with the argument's name. Extra keys are ignored. Addresses are refused
    // for their scheme, for control characters, and for lacking a host.
    for (const auto& [command, arguments, status, body] : std::vector<Case>{
             {"Get_config", "{}", 404, R"("Command Get_config not found")"},
             {"get_config ", "{}", 404, R"("Command get_config  not found")"},
             {"no_such_command", "{}", 404, R"("Command no_such_command not found")"},
             {"save_window_state", R"({"x":-50,"y":0,"width":-1,"height":1})", 400,
              R"("invalid args `width` for command `save_window_state`: invalid value: integer `-1`, expected u32")"},
             {"save_window_state", R"({"y":0})", 400,
              R"("invalid args `x` for command `save_window_state`: command save_window_state missing required key x")"},
             {"save_window_state", R"({"x":-50,"y":20,"width":300,"height":200,"extra":true})", 200, "null"},
             {"open_external", R"({"url":"file:///etc/passwd"})", 400,
              R"("Failed to open URL: only http and https addresses are opened, not file")"},
             // Checked as the handler would receive it: a NUL would cut the address short.
             {"open_external", R"({"url":"https://x/\u0000file:///etc/passwd"})", 400,
              R"("Failed to open URL: the address holds control characters")"},
             {"open_external", R"({"url":"https://x/\r\nfile:///etc/passwd"})", 400,
              R"("Failed to open URL: the address holds control characters")"},
             {"open_external", R"x({"url":"http:javascript:alert(1)"})x", 400,
              R"x("Failed to open URL: the address names no host: http:javascript:alert(1)")x"},
             {"update_config", R"({"config":{"mqtt":{"port":null}}})", 400, ""},
         }) {
        auto reply = bridge_.invoke(command, arguments);
        EXPECT_EQ(reply.status, status) << command << " " << arguments << " " << reply.body;
        // An empty expected body skips the text check, as for the null port, where only the 400
        // matters.
        if (!body.empty()) {
            EXPECT_EQ(reply.body, body) << command << " " << arguments;
        }
    }
    // The last accepted save_window_state is written with two-space indentation. The 300x200 size
    // is stored as given: the minimum applies only when a state is loaded.
    EXPECT_EQ(read_file(settings_folder() / "window_state.json"),
              "{\n  \"x\": -50,\n  \"y\": 20,\n  \"width\": 300,\n  \"height\": 200\n}");
}

TEST_F(ProgramTest, ConfigRoundTripsThroughTheCommands) {
    ASSERT_TRUE(start()) << output();
    // With no config.toml, get_config answers with the defaults.
    auto original = bridge_.invoke("get_config");
    ASSERT_EQ(original.status, 200);
    EXPECT_FALSE(std::filesystem::exists(work() / "config.toml")) << "reading must not create the file";

    auto config = json::parse(original.body);
    config["mqtt"]["broker"] = "broker.lan";
    config["mqtt"]["password"] = "s3cret";
    config["now_playing"]["check_interval"] = 45;
    // update_config takes the whole config under "config". The reload below must equal it field
    // for field.
    auto saved = bridge_.invoke("update_config", json({{"config", config}}).dump());
    EXPECT_EQ(saved.body, "null");
    EXPECT_TRUE(wait_for_log("Config updated successfully"));

    auto reloaded = bridge_.invoke("get_config");
    EXPECT_EQ(json::parse(reloaded.body), config);
    // In the reply's key order, the mqtt section keeps its default port, 1883, and a null username
    // beside the new values.
    EXPECT_NE(reloaded.body.find(R"("mqtt":{"broker":"broker.lan","port":1883,"username":null,"password":"s3cret"})"),
              std::string::npos)
        << reloaded.body;
    // The saved file, which holds the password, is readable and writable only by its owner: mode
    // 0600.
    EXPECT_EQ(std::filesystem::status(work() / "config.toml").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(output().find("s3cret"), std::string::npos) << "a password never reaches the log";

    // A save that fails sends no event and says why.
    std::filesystem::remove(work() / "config.toml");
    std::filesystem::create_directory(work() / "config.toml");
    auto refused = bridge_.invoke("update_config", json({{"config", config}}).dump());
    // The reply carries the system's reason for the failed save.
    EXPECT_EQ(refused.body, R"x("Failed to save config: Failed to write config.toml: Is a directory (os error 21)")x");
    EXPECT_EQ(bridge_.invoke("get_config").body, R"("Failed to load config: Failed to read config.toml")");
    // The log carries the system's reason for both.
    auto lines = log_lines("app_lib");
    // Each failure is logged exactly once, with the same reason.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to write config.toml: Is a directory (os error 21)"), 1)
        << output();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to read config.toml: Is a directory (os error 21)"), 1)
        << output();
}

// The file's own permission bits decide, so this holds for root as well.
TEST_F(ProgramTest, AReadOnlyConfigIsNeverReplaced) {
    const std::string mine = "[mqtt]\nport = 1884\n";
    std::ofstream(work() / "config.toml") << mine;
    // Mode 0444: no one has write permission on the file.
    std::filesystem::permissions(work() / "config.toml", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
    ASSERT_TRUE(start()) << output();
    auto config = json::parse(bridge_.invoke("get_config").body);
    config["mqtt"]["port"] = 1885;
    // Changing the port from 1884 to 1885 is refused with EACCES, os error 13.
    auto refused = bridge_.invoke("update_config", json({{"config", config}}).dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"x("Failed to save config: Failed to write config.toml: Permission denied (os error 13)")x");
    // The file keeps exactly the text written before the start.
    EXPECT_EQ(read_file(work() / "config.toml"), mine);
    auto lines = log_lines("app_lib");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to write config.toml: Permission denied (os error 13)"), 1)
        << output();
}

TEST_F(ProgramTest, TheExampleConfigBesideTheProgramHoldsTheDefaults) {
    // The first run has no config.toml, so its get_config reply is the defaults.
    ASSERT_TRUE(start()) << output();
    auto defaults = bridge_.invoke("get_config");
    ASSERT_EQ(defaults.status, 200) << defaults.body;
    // The program is stopped before the copy, so the next start reads the copied file.
    program_.stop();

    auto example = std::filesystem::path(ODB_PROGRAM_PATH).parent_path() / "config.example.toml";
    ASSERT_TRUE(std::filesystem::is_regular_file(example));
    std::filesystem::copy_file(example, work() / "config.toml");
    // Deleting the old bridge file keeps the previous run's bridge from being taken for the new
    // one's.
    std::filesystem::remove(root() / "bridge.json");
    ASSERT_TRUE(start()) << output();
    // The example file, loaded as config.toml, gives byte for byte the same reply as the built-in
    // defaults.
    EXPECT_EQ(bridge_.invoke("get_config").body, defaults.body);
}

TEST_F(ProgramTest, OverlappingSettingsUpdatesLeaveTheAutostartEntryAndTheFileAgreeing) {
    ASSERT_TRUE(start()) << output();
    auto settings = [](bool auto_start) {
        return json({{"settings",
                      {{"autoStart", auto_start}, {"startMinimized", false}, {"minimizeToTray", false},
                       {"masterVolume", 100}, {"countdownDuration", 10}}}})
            .dump();
    };
    auto entry = temp_home_.config_home() / "autostart" / "LanternpostApp.desktop";
    // Sixty rounds, each racing one update that turns autostart on against one that turns it off.
    for (int round = 0; round < 60; ++round) {
        std::thread on([&] { EXPECT_EQ(bridge_.invoke("update_app_settings", settings(true)).body, "null"); });
        std::thread off([&] { EXPECT_EQ(bridge_.invoke("update_app_settings", settings(false)).body, "null"); });
        on.join();
        off.join();
        bool saved_on = read_file(settings_folder() / "settings.toml").starts_with("autoStart = true\n");
        // Whichever update saved last, the entry's existence must match the saved autoStart. That
        // holds only if one update's entry change and save never interleave with the other's.
        ASSERT_EQ(std::filesystem::exists(entry), saved_on) << "round " << round;
    }
}

TEST_F(ProgramTest, OpenExternalHandsTheAddressToTheDefaultBrowserAsOneArgument) {
    // A stand-in browser that records its arguments, registered as the http handler.
    auto browser = root() / "browser.sh";
    // The script writes each argument it receives on its own line into root()/opened.
    std::ofstream(browser) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (root() / "opened").string()
                           << "\n";
    // The script must be executable for the desktop entry to run it.
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(temp_home_.data_home() / "applications");
    std::ofstream(temp_home_.data_home() / "applications" / "odb-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::filesystem::create_directories(temp_home_.config_home());
    // mimeapps.list in the test's config home makes the desktop file above the default handler for
    // http and https.
    std::ofstream(temp_home_.config_home() / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=odb-test-browser.desktop\n"
           "x-scheme-handler/https=odb-test-browser.desktop\n";
    ASSERT_TRUE(start()) << output();

    // The address holds quotes, a semicolon and ${IFS}. If a shell ever parsed it, touch would
    // create root()/escaped.
    std::string address = "http://example.com/a?b=1&c=\"2\";touch${IFS}" + (root() / "escaped").string();
    auto reply = bridge_.invoke("open_external", json({{"url", address}}).dump());
    EXPECT_EQ(reply.body, "null");
    // The browser runs apart from the reply, so the check polls every 20 ms, for up to 10 s, until
    // the file has content.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(root() / "opened").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    auto opened = read_file(root() / "opened");
    EXPECT_NE(opened.find("example.com/a?b=1"), std::string::npos) << opened;
    // One newline means the whole address arrived as a single argument.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << "one argument: " << opened;
    EXPECT_FALSE(std::filesystem::exists(root() / "escaped"));
}

TEST_F(ProgramTest, QuitFromTheTrayExitsWithCodeZero) {
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(bridge_.post("/tray/menu/quit").status, 200);
    // Quitting from the tray menu ends the program with exit code 0.
    EXPECT_EQ(program_.wait_for_exit(10s), 0) << output();
    EXPECT_TRUE(wait_for_log("Quit requested from tray"));
}

TEST_F(ProgramTest, AProfileEditWaitingForItsSaveIsWrittenByTheEnding) {
    // The same edit is checked for two endings: the tray's Quit and SIGTERM.
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "Quit");
        std::filesystem::remove(root() / "bridge.json");
        std::filesystem::remove(root() / "output.log");
        // The file is deleted, so only a save made during this round can satisfy the check.
        std::filesystem::remove(work() / "notifications.toml");
        ASSERT_TRUE(start()) << output();
        const std::string title = by_signal ? "Signalled" : "Quitted";
        // A complete profile. The title names the ending, which tells the two rounds' saves apart.
        auto edit = json{{"profile",
                          {{"name", "bell"}, {"title", title}, {"message", "Door"}, {"sound_path", nullptr},
                           {"image_path", nullptr}, {"enabled", true}, {"volume", 0.5}, {"muted", false}}}};
        ASSERT_EQ(bridge_.invoke("update_notification_profile", edit.dump()).body, "null");
        // Well within the 500 ms the save waits for.
        if (by_signal)
            ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
        else
            ASSERT_EQ(bridge_.post("/tray/menu/quit").status, 200);
        // Either ending exits with code 0, after the pending save has run.
        ASSERT_EQ(program_.wait_for_exit(10s), 0) << output();
        auto file = read_file(work() / "notifications.toml");
        EXPECT_NE(file.find("title = \"" + title + "\""), std::string::npos) << file;
        // Exactly one save line: the edit was written once by the ending, not twice.
        EXPECT_EQ(headless_.count_log("app_lib::notifications_config",
                                      "Saved notifications configuration to notifications.toml"),
                  1u)
            << output();
    }
}

TEST_F(ProgramTest, RelaunchAnswersItsCallerAndThenStartsTheProgramAgain) {
    ASSERT_TRUE(start()) << output();
    // A copy of the first bridge keeps its token for comparison after bridge_ is replaced.
    const Bridge first = bridge_;
    // The relaunch answers its caller with null before it restarts anything.
    auto answer = first.post("/process/relaunch", "{}");
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "null");

    // The same process starts again and writes a new bridge file.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    Bridge second;
    while (std::chrono::steady_clock::now() < deadline) {
        auto written = headless_.read_bridge();
        // A bridge file is taken as the new one only when its token is non-empty and differs from
        // the first.
        if (written && !written->token.empty() && written->token != first.token) {
            second = *written;
            break;
        }
        // The process must stay alive throughout: the relaunch happens within the same process.
        ASSERT_TRUE(program_.running()) << output();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(second.token.empty()) << output();
    // Later calls through the fixture use the new bridge.
    bridge_ = second;
    ASSERT_TRUE(wait_for_log("Restarting")) << output();
    // Counts the setup-complete lines. Two means the first run and the relaunched one both
    // finished setup.
    auto setups = [&] { return std::ranges::count(log_lines("app_lib"), std::string("Application setup complete")); };
    deadline = std::chrono::steady_clock::now() + 30s;
    while (setups() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(setups(), 2) << output();
    EXPECT_EQ(second.get("/windows").status, 200);
    EXPECT_TRUE(program_.running());
}

TEST_F(ProgramTest, ATerminationSignalEndsTheProgramWithCodeZeroAndLeavesNoChild) {
    // Orphans of the program become ours, so none can slip away unseen.
    const bool adopting = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    for (int signal_number : {SIGTERM, SIGINT}) {
        // sigabbrev_np gives the short name, TERM or INT, to label each round.
        SCOPED_TRACE(sigabbrev_np(signal_number));
        // Nothing of the run before may pass for this one's.
        std::filesystem::remove(root() / "bridge.json");
        std::filesystem::remove(root() / "output.log");
        ASSERT_TRUE(start()) << output();
        ASSERT_EQ(::kill(program_.pid(), signal_number), 0);
        // Both signals end the program with exit code 0 and the termination line.
        EXPECT_EQ(program_.wait_for_exit(10s), 0) << output();
        EXPECT_NE(output().find("Termination signal received"), std::string::npos) << output();
        if (adopting) {
            int status = 0;
            // waitpid(-1, WNOHANG) returns -1 with ECHILD only when the test process has no
            // children at all. A child still running would give 0, and one that has exited would
            // give its pid.
            EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the program is left";
            EXPECT_EQ(errno, ECHILD);
        }
    }
    if (adopting)
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProgramTest, ASecondStartShowsTheRunningMainWindowAndEnds) {
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(bridge_.invoke("show_window").body, "null");
    // The main window is hidden to the tray, so the second start has something to show.
    EXPECT_EQ(bridge_.post("/windows/main/close-request").status, 200);
    ASSERT_TRUE(wait_for_log("Main window hidden to tray"));

    // The second start uses the same home and folders as the first. Its output goes to second.log.
    ChildProcess second({ODB_PROGRAM_PATH, "--headless"}, work(), root() / "second.log");
    // The second start hands over to the running instance and ends with code 0.
    EXPECT_EQ(second.wait_for_exit(60s), 0) << read_file(root() / "second.log");
    // The running instance, not the second start, shows and focuses its main window.
    EXPECT_TRUE(wait_until([&] { return window("main")["visible"] == true; }, 30s));
    EXPECT_EQ(window("main")["focused"], true);
}

TEST_F(ProgramTest, ASecondStartNeverRunsBesideAnInstanceThatDoesNotAnswer) {
    ASSERT_TRUE(start()) << output();
    // SIGSTOP freezes the first instance, so it cannot answer the second start.
    ASSERT_EQ(::kill(program_.pid(), SIGSTOP), 0);
    auto second_bridge = root() / "second.json";
    ChildProcess second({ODB_PROGRAM_PATH, "--headless", "--bridge-file", second_bridge.string()}, work(),
                        root() / "second.log");
    // SIGCONT resumes the first instance before the checks, so it can answer the final call.
    auto code = second.wait_for_exit(30s);
    ::kill(program_.pid(), SIGCONT);
    // Getting no answer, the second start ends with code 1 and writes no bridge file.
    EXPECT_EQ(code, 1) << read_file(root() / "second.log");
    EXPECT_FALSE(std::filesystem::exists(second_bridge)) << "the second start must not run as a full instance";
    // Also in the log file, which a start from a menu or at login leaves as the only trace.
    for (const auto& log : {root() / "second.log", temp_home_.data_home() / "io.orvanta.deskbridge" / "logs" /
                                                       "orvanta-desk-bridge.log"})
        EXPECT_NE(read_file(log).find("Another instance is running but did not take over this start, which ends "
                                      "here: The running instance did not answer"),
                  std::string::npos)
            << log << "\n" << read_file(log);
    EXPECT_EQ(bridge_.invoke("get_connection_status").status, 200) << "the first instance runs on";
}


// A run that does not see the running one's single-instance socket (another
// runtime folder, or namespaces of its own) still shares its data folder,
// and with it every camera and file: it ends at once and says why.
TEST_F(ProgramTest, ASecondRunOnTheSameDataFolderNeverRunsBesideTheFirst) {
    ASSERT_TRUE(start()) << output();
    // Each case changes only what the second run sees of the first: its runtime folder, or also
    // its pid, user and mount namespaces. The data home is shared.
    const struct {
        const char* name;
        std::vector<std::string> prefix;
    } cases[] = {
        {"another runtime folder", {"env", "XDG_RUNTIME_DIR=" + (root() / "runtime-2").string()}},
        {"pid, user and mount namespaces of its own",
         {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--mount-proc", "env",
          "XDG_RUNTIME_DIR=" + (root() / "runtime-3").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bridge_file = root() / "second-bridge.json";
        const auto log = root() / "second-run.log";
        std::filesystem::remove(log);
        // The prefix command runs the program with its own arguments appended, and a bridge file
        // of its own.
        auto argv = c.prefix;
        for (std::string argument : {std::string(ODB_PROGRAM_PATH), std::string("--headless"),
                                     std::string("--bridge-file"), bridge_file.string()})
            argv.push_back(argument);
        ChildProcess second(argv, work(), log);
        // The second run ends with code 1 and names the shared data folder as the reason.
        EXPECT_EQ(second.wait_for_exit(60s), 1) << read_file(log);
        EXPECT_NE(read_file(log).find("Another run of the program uses the data folder " +
                                      (temp_home_.data_home() / "io.orvanta.deskbridge").string() +
                                      "; this start ends here"),
                  std::string::npos)
            << read_file(log);
        EXPECT_FALSE(std::filesystem::exists(bridge_file)) << "the second run must not run as a full instance";
        EXPECT_EQ(bridge_.invoke("get_connection_status").status, 200) << "the first run goes on";
    }
}

// A listening socket in a running instance's place, to tell whether a start
// reached for it.
class InstanceStandIn {
public:
    // Binds a listening Unix socket at the path. The zeroed address keeps a terminating NUL,
    // because strncpy copies at most sizeof sun_path - 1 bytes.
    explicit InstanceStandIn(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // listening_ is true only if both bind and listen, with a backlog of 4, succeed.
        listening_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(socket_.get(), 4) == 0;
    }
    bool listening() const { return listening_; }
    // The socket is non-blocking, so accept4 returns at once: it yields a valid descriptor only if
    // a connection is already queued. Each call takes one pending connection.
    bool was_contacted() const {
        FileDescriptor taken(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(taken);
    }

private:
    // The socket is created during member initialisation, before the constructor body binds it.
    FileDescriptor socket_{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    bool listening_ = false;
};

TEST_F(ProgramTest, HelpPrintsTheOptionsAndStartsNothing) {
    const auto runtime = temp_home_.runtime_dir();
    std::filesystem::create_directories(runtime);
    // Both shells' guard.
    InstanceStandIn running(runtime / "io.orvanta.deskbridge.sock");
    // If the socket is not listening, the later check that it was never contacted would prove
    // nothing.
    ASSERT_TRUE(running.listening());
    const auto bridge_file = root() / "help-bridge.json";

    // --help is checked alone and placed last after --headless and --bridge-file. Either way it
    // must win over the other options.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"--headless", "--bridge-file", bridge_file.string(), "--help"}}) {
        SCOPED_TRACE(arguments.front());
        std::vector<std::string> argv{ODB_PROGRAM_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess help(argv, work(), root() / "help.txt");
        EXPECT_EQ(help.wait_for_exit(30s), 0);
        auto text = read_file(root() / "help.txt");

        std::set<std::string> options;
        std::istringstream lines(text);
        // An option name runs from column 2 to the next space, so "  --monitor WxH ..." gives
        // "--monitor".
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("  --"))
                options.insert(line.substr(2, line.find(' ', 2) - 2));
        EXPECT_EQ(options, (std::set<std::string>{"--help", "--headless", "--bridge-port", "--bridge-file",
                                                  "--monitor", "--work-area"}))
            << text;
        // Log lines carry a target in brackets, so finding no "[app_lib" means nothing that logs
        // ran.
        EXPECT_EQ(text.find("[app_lib"), std::string::npos) << "nothing ran that logs: " << text;
    }

    // Neither run connected to the socket of the instance that appears to be running.
    EXPECT_FALSE(running.was_contacted());
    std::set<std::string> runtime_entries;
    for (const auto& entry : std::filesystem::directory_iterator(runtime))
        runtime_entries.insert(entry.path().filename().string());
    // The runtime folder holds only the socket made here: help created no lock file.
    EXPECT_EQ(runtime_entries, (std::set<std::string>{"io.orvanta.deskbridge.sock"}))
        << "no lock beside the guard's socket";
    EXPECT_FALSE(std::filesystem::exists(bridge_file));
    // No data folder was created, so help made no log folder either.
    EXPECT_FALSE(std::filesystem::exists(temp_home_.data_home() / "io.orvanta.deskbridge")) << "no log folder";
}

// Started by a launcher that closed standard input, output and error: the
// program's own files and sockets must not take their numbers.
TEST_F(ProgramTest, ClosedStandardDescriptorsAreHeldByDevNull) {
    // The shell closes descriptors 0, 1 and 2, then execs the program. "sh" becomes $0, and "$@"
    // is the program's own command line.
    headless_.run_under({"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"});
    headless_.launch();
    const auto log_file = temp_home_.data_home() / "io.orvanta.deskbridge" / "logs" / "orvanta-desk-bridge.log";
    // With no standard output, progress is followed in the log file under the data folder, for up
    // to 30 s.
    ASSERT_TRUE(HeadlessProgram::eventually(
        [&] { return read_file(log_file).find("Application setup complete") != std::string::npos; }, 30s))
        << read_file(log_file);
    // Each standard descriptor must point to /dev/null, which shows in its /proc/<pid>/fd link.
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(
            fmt::format("/proc/{}/fd/{}", program_.pid(), descriptor), error);
        EXPECT_EQ(target, "/dev/null") << descriptor << ": " << error.message();
    }
    // The bridge file is still written and readable, so the bridge did not end up on a standard
    // descriptor.
    EXPECT_TRUE(headless_.read_bridge()) << "the bridge still answers on its own socket";
}

}  // namespace
}  // namespace odb::testing
