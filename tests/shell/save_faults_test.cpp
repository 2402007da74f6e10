// Saves under injected faults: the real program killed with SIGKILL at
// random points while it saves a store, and a save onto a full disk. A
// store's file must always hold one whole content, the old or the new, and
// a restart must leave no temporary file behind.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/notifications_config.h"
#include "config/settings.h"
#include "config/window_state.h"
#include "core/log.h"
#include "platform/autostart.h"
#include "platform/session_process.h"
#include "support/headless_program.h"
#include "support/pipewire_cameras.h"
#include "support/wait.h"
#include "vcam/cameras/media_source.h"
#include "vcam/scenes/scene_model.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

// Every kill costs a program start (most of it loading the program's
// libraries), so each start's kill lands among the saves of all five stores
// at once, and three lines of rounds run side by side, each in a home of its
// own. ODB_SAVE_FAULT_KILLS sets the kills per store for a longer run.
#ifndef ODB_SAVE_FAULT_DEFAULT_KILLS
#define ODB_SAVE_FAULT_DEFAULT_KILLS 200
#endif
constexpr int kKillsPerStore = ODB_SAVE_FAULT_DEFAULT_KILLS;
constexpr int kLines = 3;
constexpr unsigned kSeed = 20261215;

int kills_per_store() {
    const char* asked = std::getenv("ODB_SAVE_FAULT_KILLS");
    int kills = asked ? std::atoi(asked) : 0;
    return kills > 0 ? kills : kKillsPerStore;
}

// The temporary files that saves of the files in `folder` left there.
std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp"))
            found.push_back(entry.path().string());
    }
    return found;
}

// A killed save's temporary file is removed only once it is old enough to
// be no one's save in progress; a restart in life comes later than that.
void age(const std::vector<std::string>& files) {
    struct timespec long_ago[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    for (const auto& file : files)
        ::utimensat(AT_FDCWD, file.c_str(), long_ago, 0);
}

std::string read_if_present(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? read_file(path) : std::string("(absent)");
}

// A private home for one line of kill rounds. The program is pointed at it
// through its own environment, so several lines run at once.
class KillLine {
public:
    explicit KillLine(std::filesystem::path root) : root_(std::move(root)) {
        for (const auto& folder : {work(), app_settings(), app_data(), runtime()})
            std::filesystem::create_directories(folder);
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path work() const { return root_ / "work"; }
    std::filesystem::path config_home() const { return root_ / "home/.config"; }
    std::filesystem::path app_settings() const { return config_home() / "lanternpost-app"; }
    std::filesystem::path app_data() const { return root_ / "home/.local/share/io.orvanta.deskbridge"; }
    std::filesystem::path runtime() const { return root_ / "runtime"; }

    std::vector<std::string> environment() const {
        // No PipeWire: the scene's camera is not restored, its model is saved.
        return {"env", "-u", "PIPEWIRE_REMOTE", "HOME=" + (root_ / "home").string(),
                "XDG_CONFIG_HOME=" + config_home().string(),
                "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(), "XDG_RUNTIME_DIR=" + runtime().string()};
    }

    // The folders every store and the autostart entry live in.
    std::vector<std::string> temporaries(const std::filesystem::path& autostart_entry) const {
        std::vector<std::string> found;
        for (const auto& folder : {work(), app_settings(), autostart_entry.parent_path(), app_data()})
            for (auto& file : temporaries_in(folder))
                found.push_back(std::move(file));
        return found;
    }

private:
    std::filesystem::path root_;
};

struct Store {
    std::string name;
    std::function<std::filesystem::path(const KillLine&)> file;
    std::array<std::string, 2> commands;   // two saves, made in turn
    std::array<std::string, 2> arguments;
    std::array<std::string, 2> texts;      // the file's exact text after each
};

config::Config config_with_broker(const std::string& broker, std::uint16_t port) {
    auto config = config::default_config();
    config.mqtt.broker = broker;
    config.mqtt.port = port;
    config.mqtt.password = std::string(200, 'p');
    return config;
}

config::NotificationsConfig with_bell() {
    config::NotificationsConfig notifications;
    config::NotificationProfile bell;
    bell.name = "bell";
    bell.title = "Bell";
    bell.message = std::string(300, 'm');
    bell.enabled = true;
    notifications.profiles["bell"] = bell;
    return notifications;
}

vcam::VirtualCamerasData desk_scene(std::vector<vcam::Layer> layers) {
    vcam::VirtualCamerasData scene;
    scene.inputs.push_back({"desk", "Desk", vcam::VirtualCameraInputType::camera, std::nullopt});
    vcam::VirtualCameraOutput output;
    output.id = "desk";
    output.name = "Desk";
    output.layers = std::move(layers);
    scene.outputs.push_back(std::move(output));
    return scene;
}

vcam::Layer text_layer(const std::string& id, const std::string& text) {
    vcam::Layer layer;
    layer.id = id;
    layer.name = "Caption " + id;
    layer.type = vcam::LayerType::text;
    layer.text = text;
    layer.font_size = 48;
    layer.text_color = "#ffffff";
    return layer;
}

// The layers argument of update_virtual_camera_layers for the scene's output.
std::string layers_argument(const vcam::VirtualCamerasData& scene) {
    auto layers = nlohmann::json::parse(vcam::cameras_to_json(scene))["outputs"][0]["layers"];
    return nlohmann::json{{"id", "desk"}, {"layers", layers}}.dump();
}

std::vector<Store> program_stores() {
    // Brokers that refuse at once: the link's attempts cost the kills nothing.
    auto config_a = config_with_broker("127.0.0.1", 9);
    auto config_b = config_with_broker("127.0.0.2", 9);
    config::AppSettings settings_a{false, false, false, 10, 10};
    config::AppSettings settings_b{true, true, false, 20, 5};
    config::WindowState window_a{1, 2, 900, 700};
    config::WindowState window_b{-50, 40, 1280, 1024};
    // A create never replaces a profile: the bell is created and deleted in turn.
    auto notifications_a = with_bell();
    config::NotificationsConfig notifications_b;
    auto scene_a = desk_scene({text_layer("a", "Back soon")});
    auto scene_b = desk_scene({text_layer("b", std::string(700, 'b')), text_layer("c", std::string(500, 'c'))});
    auto profile_argument = [](const config::NotificationsConfig& notifications) {
        return R"({"profile":)" + record::to_json(notifications.profiles.at("bell")).dump() + "}";
    };
    return {
        {"config.toml", [](const KillLine& line) { return line.work() / "config.toml"; },
         {"update_config", "update_config"},
         {R"({"config":)" + config::config_to_json(config_a) + "}", R"({"config":)" + config::config_to_json(config_b) + "}"},
         {config::config_to_toml(config_a), config::config_to_toml(config_b)}},
        {"settings.toml", [](const KillLine& line) { return line.app_settings() / "settings.toml"; },
         {"update_app_settings", "update_app_settings"},
         {R"({"settings":)" + config::app_settings_to_json(settings_a) + "}",
          R"({"settings":)" + config::app_settings_to_json(settings_b) + "}"},
         {config::settings_to_toml(settings_a), config::settings_to_toml(settings_b)}},
        {"window_state.json", [](const KillLine& line) { return line.app_settings() / "window_state.json"; },
         {"save_window_state", "save_window_state"},
         {R"({"x":1,"y":2,"width":900,"height":700})", R"({"x":-50,"y":40,"width":1280,"height":1024})"},
         {config::window_state_to_json(window_a), config::window_state_to_json(window_b)}},
        {"notifications.toml", [](const KillLine& line) { return line.work() / "notifications.toml"; },
         {"create_notification_profile", "delete_notification_profile"},
         {profile_argument(notifications_a), R"({"name":"bell"})"},
         {config::notifications_to_toml(notifications_a), config::notifications_to_toml(notifications_b)}},
        {"virtual_cameras.json", [](const KillLine& line) { return line.app_data() / "virtual_cameras.json"; },
         {"update_virtual_camera_layers", "update_virtual_camera_layers"},
         {layers_argument(scene_a), layers_argument(scene_b)},
         {*vcam::cameras_to_file_text(scene_a), *vcam::cameras_to_file_text(scene_b)}},
    };
}

struct LineReport {
    std::vector<std::string> faults;
    int kills = 0;
    int saves = 0;
    int temporaries_left = 0;
    int autostart_entries = 0;  // kills after which the entry was there
};

// `rounds` times: start the program, check that the start left every file
// as the kill did and no temporary file, save every store over and over at
// once, kill the program at a random point among the saves and check that
// each file holds one whole content. A last start checks the last kill.
void run_kill_rounds(const KillLine& line, const std::vector<Store>& stores, int rounds, unsigned seed,
                     const std::filesystem::path& autostart_entry, const std::string& entry_text, LineReport& report) {
    std::mt19937 random(seed);
    auto fault = [&](int round, const std::string& text) {
        report.faults.push_back("line " + line.root().filename().string() + ", round " + std::to_string(round) + ": " +
                                text);
    };
    HeadlessProgram program(line.root(), line.work());
    program.run_under(line.environment());
    std::vector<std::string> expected;
    for (const auto& store : stores) {
        write_file(store.file(line), store.texts[0]);
        expected.push_back(store.texts[0]);
    }
    for (int round = 0; round <= rounds; ++round) {
        std::filesystem::remove(program.bridge_file());  // the killed one's must not pass for the new one's
        std::filesystem::remove(line.root() / "output.log");
        if (!program.start()) {
            fault(round, "the program did not start:\n" + program.output());
            return;
        }
        if (auto left = line.temporaries(autostart_entry); !left.empty())
            fault(round, "the start left " + left.front());
        for (std::size_t s = 0; s < stores.size(); ++s)
            if (auto text = read_if_present(stores[s].file(line)); text != expected[s])
                fault(round, "the start changed " + stores[s].name + ":\n" + text);
        if (round == rounds)
            break;

        std::atomic<bool> killed = false;
        std::vector<std::atomic<int>> saves(stores.size());
        std::vector<std::string> failed(stores.size());
        std::vector<std::thread> savers;
        for (std::size_t s = 0; s < stores.size(); ++s)
            savers.emplace_back([&, s] {
                const auto& store = stores[s];
                for (int i = 1; !killed; ++i) {
                    auto reply = program.invoke(store.commands[i % 2], store.arguments[i % 2]);
                    if (reply.status == 0)
                        return;  // the program is gone
                    if (reply.status != 200 && !killed) {
                        failed[s] = std::to_string(reply.status) + " " + reply.body;
                        return;
                    }
                    ++saves[s];
                }
            });
        // Every store's saves under way, then the kill anywhere in the next ones.
        bool saving = wait_until(
            [&] { return std::ranges::all_of(saves, [](const auto& n) { return n > 0; }) ||
                         std::ranges::any_of(failed, [](const auto& why) { return !why.empty(); }); },
            60s);
        if (!saving)
            fault(round, "not every store was saved:\n" + program.output());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(program.process().pid(), SIGKILL);
        killed = true;
        for (auto& saver : savers)
            saver.join();
        if (!program.process().wait_for_exit(30s)) {
            fault(round, "the killed program did not end");
            return;
        }
        ++report.kills;
        for (std::size_t s = 0; s < stores.size(); ++s) {
            report.saves += saves[s];
            if (!failed[s].empty())
                fault(round, "a save of " + stores[s].name + " failed: " + failed[s]);
            auto text = read_if_present(stores[s].file(line));
            if (text != stores[s].texts[0] && text != stores[s].texts[1])
                fault(round, "torn " + stores[s].name + ":\n" + text);
            expected[s] = text;
        }
        if (std::filesystem::exists(autostart_entry)) {
            ++report.autostart_entries;
            if (read_file(autostart_entry) != entry_text)
                fault(round, "torn autostart entry:\n" + read_file(autostart_entry));
        }
        auto left = line.temporaries(autostart_entry);
        report.temporaries_left += static_cast<int>(left.size());
        age(left);
    }
    program.process().stop();
}

// A killed program leaves its cameras running, as it must; the test ends
// the ones its homes left before the homes go, so none outlives the run.
class SaveFaultsTest : public TempHomeTest {
protected:
    ~SaveFaultsTest() override { end_media_sources(); }

    // The ones left; a second look finds any that was still starting.
    std::vector<pid_t> end_media_sources() {
        std::vector<pid_t> ended;
        for (int look = 0; look < 2; ++look)
            for (pid_t pid : testing::media_sources_below(temp_home_.root())) {
                testing::end_media_source(pid, temp_home_.root());
                ended.push_back(pid);
            }
        return ended;
    }
};

TEST_F(SaveFaultsTest, AKilledSaveLeavesTheOldOrTheNewContentAndARestartLeavesNoTemporaryFile) {
    auto autostart_entry = platform::autostart_entry_path();
    ASSERT_TRUE(autostart_entry) << autostart_entry.error().message();
    auto entry_in_home = autostart_entry->lexically_relative(temp_home_.config_home());

    const auto stores = program_stores();
    const int kills = kills_per_store();
    std::vector<KillLine> lines;
    // Each line's program runs in its own working folder, which its entry names.
    std::vector<std::string> entry_texts;
    for (int l = 0; l < kLines; ++l) {
        lines.emplace_back(temp_home_.root() / ("line" + std::to_string(l)));
        auto entry_text = platform::autostart_entry_text(std::filesystem::canonical(ODB_PROGRAM_PATH),
                                                         std::filesystem::canonical(lines.back().work()));
        ASSERT_TRUE(entry_text) << entry_text.error().message();
        entry_texts.push_back(*entry_text);
    }
    std::vector<LineReport> reports(kLines);
    std::vector<std::thread> runs;
    for (int l = 0; l < kLines; ++l) {
        int rounds = kills / kLines + (l < kills % kLines ? 1 : 0);
        runs.emplace_back([&, l, rounds] {
            run_kill_rounds(lines[l], stores, rounds, kSeed + static_cast<unsigned>(l),
                            lines[l].config_home() / entry_in_home, entry_texts[l], reports[l]);
        });
    }
    for (auto& run : runs)
        run.join();

    int killed = 0, saves = 0, leftovers = 0, entries = 0;
    for (const auto& report : reports) {
        for (const auto& fault : report.faults)
            ADD_FAILURE() << fault;
        killed += report.kills;
        saves += report.saves;
        leftovers += report.temporaries_left;
        entries += report.autostart_entries;
    }
    EXPECT_EQ(killed, kills);
    // Every life's first settings save turns autostart on: over many kills
    // an entry that is never seen is one the test looks for in a wrong place.
    if (kills >= 50) {
        EXPECT_GT(entries, 0) << "no autostart entry at " << (lines[0].config_home() / entry_in_home);
    }
    RecordProperty("kills_per_store", killed);
    RecordProperty("saves", saves);
    RecordProperty("temporary_files_left_by_kills", leftovers);
    RecordProperty("media_sources_left_by_kills", static_cast<int>(end_media_sources().size()));
}

// A tmpfs mounted over a folder for the test, unmounted at its end.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::filesystem::path& folder, const std::string& size = "64k") : folder_(folder) {
        std::filesystem::create_directories(folder);
        inside_ = std::filesystem::current_path() == folder;
        auto options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            error_ = std::strerror(errno);
        else if (inside_)
            std::filesystem::current_path(folder);  // into the mounted folder: config.toml is found there
    }
    ~SmallTmpfs() {
        if (!error_.empty())
            return;
        if (inside_)
            std::filesystem::current_path(folder_.parent_path());
        ::umount2(folder_.c_str(), MNT_DETACH);
        if (inside_)
            std::filesystem::current_path(folder_);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Takes every block that is left.
    void fill() const {
        int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }

private:
    std::filesystem::path folder_;
    bool inside_ = false;
    std::string error_;
};

struct FullDiskCase {
    std::string name;
    std::function<std::filesystem::path(const TempHome&)> folder;  // the store's folder, mounted
    std::string file;
    std::function<std::string()> old_text;  // written before the disk fills
    std::function<Result<void>(const std::filesystem::path& folder)> save;  // a larger content
    std::string error;                                                      // the save's error text
};

std::vector<FullDiskCase> full_disk_cases() {
    auto big_config = config_with_broker(std::string(6000, 'b'), 1);
    auto big_notifications = with_bell();
    big_notifications.profiles["bell"].message = std::string(6000, 'm');
    vcam::VirtualCamerasData big_cameras;
    big_cameras.inputs.push_back(
        {std::string(6000, 'i'), "Desk", vcam::VirtualCameraInputType::camera, std::nullopt});
    return {
        {"config.toml", [](const TempHome& home) { return home.work(); }, "config.toml",
         [] { return config::config_to_toml(config::default_config()); },
         [big_config](const std::filesystem::path&) { return config::save_config(big_config); },
         "Failed to write config.toml"},
        {"settings.toml", [](const TempHome& home) { return home.config_home() / "lanternpost-app"; }, "settings.toml",
         [] { return config::settings_to_toml({}); },
         [](const std::filesystem::path&) {
             return config::save_settings({false, false, true, 42, 10});
         },
         "Failed to write settings file: No space left on device (os error 28)"},
        {"window_state.json", [](const TempHome& home) { return home.config_home() / "lanternpost-app"; },
         "window_state.json", [] { return config::window_state_to_json({}); },
         [](const std::filesystem::path&) { return config::write_window_state({-1, -2, 3000, 2000}); },
         "No space left on device (os error 28)"},
        {"notifications.toml", [](const TempHome& home) { return home.work(); }, "notifications.toml",
         [] { return config::notifications_to_toml({}); },
         [big_notifications](const std::filesystem::path&) {
             return config::save_notifications_config(big_notifications);
         },
         "Failed to write notifications.toml"},
        {"virtual_cameras.json", [](const TempHome& home) { return home.data_home() / "io.orvanta.deskbridge"; },
         "virtual_cameras.json", [] { return *vcam::cameras_to_file_text({}); },
         [big_cameras](const std::filesystem::path& folder) { return vcam::save_virtual_cameras(folder, big_cameras); },
         "Failed to write virtual_cameras.json"},
    };
}

TEST_F(SaveFaultsTest, ASaveOntoAFullDiskFailsAndKeepsTheOldContent) {
    log::set_console_output(false);
    for (const auto& store : full_disk_cases()) {
        SCOPED_TRACE(store.name);
        auto folder = store.folder(temp_home_);
        SmallTmpfs disk(folder);
        if (!disk.mounted())
            GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << disk.error()
                         << "), so the full-disk saves are not tried";
        auto old_text = store.old_text();
        write_file(folder / store.file, old_text);
        disk.fill();

        auto saved = store.save(folder);
        ASSERT_FALSE(saved) << "the save fitted on the full disk";
        EXPECT_EQ(saved.error().message(), store.error) << saved.error().full_text();
        EXPECT_EQ(read_file(folder / store.file), old_text);
        EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{});
    }
}

// The same through the real program: a scene command's save onto the full
// disk answers with the command's error and keeps the old scene. The folder
// is larger here, as the start puts the placeholder and the logs in it.
TEST_F(SaveFaultsTest, ASceneCommandOntoAFullDiskFailsAndKeepsTheOldScene) {
    temp_home_.unset_env("PIPEWIRE_REMOTE");  // the scene's camera is not restored
    auto folder = temp_home_.data_home() / "io.orvanta.deskbridge";
    SmallTmpfs disk(folder, "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << disk.error()
                     << "), so the full-disk saves are not tried";
    auto old_scene = desk_scene({text_layer("a", "Back soon")});
    auto old_text = *vcam::cameras_to_file_text(old_scene);
    write_file(folder / "virtual_cameras.json", old_text);
    HeadlessProgram program(temp_home_);
    ASSERT_TRUE(program.start()) << program.output();
    disk.fill();

    auto reply = program.invoke("update_virtual_camera_layers",
                                layers_argument(desk_scene({text_layer("b", std::string(6000, 'b'))})));
    EXPECT_EQ(reply.body, R"x("Failed to save virtual cameras: Failed to write virtual_cameras.json: No space left )x"
                          R"x(on device (os error 28)")x");
    EXPECT_EQ(read_file(folder / "virtual_cameras.json"), old_text);
    EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{});
    program.process().stop();
}

}  // namespace
}  // namespace odb::testing
