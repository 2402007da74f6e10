// Saves under injected faults: the real program killed with SIGKILL at
// random points while it saves a store, and a save onto a full disk. A
// store's file must always hold one whole content, the old or the new, and
// a restart must leave no temporary file behind.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/notifications_config.h"
#include "config/settings.h"
#include "config/window_state.h"
#include "core/log.h"
#include "platform/autostart.h"
#include "support/headless_program.h"
#include "support/wait.h"
#include "vcam/scene_model.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

// Every program start costs seconds on a loaded machine: this many kills per
// store keep the whole test within about two minutes there.
constexpr int kKillsPerStore = 20;
constexpr unsigned kSeed = 20261215;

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

struct Store {
    std::string name;
    std::function<std::filesystem::path(const TempHome&)> file;
    std::string command;
    std::array<std::string, 2> arguments;  // two saves, made in turn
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

std::vector<Store> program_stores() {
    auto config_a = config_with_broker("a.example", 1883);
    auto config_b = config_with_broker("b.example", 8883);
    config::AppSettings settings_a{false, false, false, 10, 10};
    config::AppSettings settings_b{true, true, false, 20, 5};
    config::WindowState window_a{1, 2, 900, 700};
    config::WindowState window_b{-50, 40, 1280, 1024};
    auto notifications_b = with_bell();
    auto settings_file = [](const TempHome& home) { return home.config_home() / "lanternpost-app" / "settings.toml"; };
    return {
        {"config.toml", [](const TempHome& home) { return home.work() / "config.toml"; }, "update_config",
         {R"({"config":)" + config::config_to_json(config_a) + "}", R"({"config":)" + config::config_to_json(config_b) + "}"},
         {config::config_to_toml(config_a), config::config_to_toml(config_b)}},
        {"settings.toml", settings_file, "update_app_settings",
         {R"({"settings":)" + config::app_settings_to_json(settings_a) + "}",
          R"({"settings":)" + config::app_settings_to_json(settings_b) + "}"},
         {config::settings_to_toml(settings_a), config::settings_to_toml(settings_b)}},
        {"window_state.json",
         [](const TempHome& home) { return home.config_home() / "lanternpost-app" / "window_state.json"; },
         "save_window_state",
         {R"({"x":1,"y":2,"width":900,"height":700})", R"({"x":-50,"y":40,"width":1280,"height":1024})"},
         {config::window_state_to_json(window_a), config::window_state_to_json(window_b)}},
        {"notifications.toml", [](const TempHome& home) { return home.work() / "notifications.toml"; },
         "create_notification_profile",
         {R"({"name":"bell"})",
          R"({"profile":)" + record::to_json(notifications_b.profiles.at("bell")).dump() + "}"},
         {config::notifications_to_toml({}), config::notifications_to_toml(notifications_b)}},
    };
}

class SaveFaultsTest : public TempHomeTest {
protected:
    SaveFaultsTest() {
        std::filesystem::create_directories(temp_home_.config_home() / "lanternpost-app");
        std::filesystem::create_directories(temp_home_.work());
    }

    // The folders every store and the autostart entry live in.
    std::vector<std::filesystem::path> store_folders() const {
        return {temp_home_.work(), temp_home_.config_home() / "lanternpost-app", temp_home_.config_home() / "autostart",
                temp_home_.data_home() / "io.orvanta.deskbridge"};
    }
    std::vector<std::string> all_temporaries() const {
        std::vector<std::string> found;
        for (const auto& folder : store_folders())
            for (auto& file : temporaries_in(folder))
                found.push_back(std::move(file));
        return found;
    }

    // Starts the program afresh: the killed one's bridge file and output
    // must not pass for the new one's.
    bool start_program() {
        std::filesystem::remove(program_.bridge_file());
        std::filesystem::remove(temp_home_.root() / "output.log");
        return program_.start();
    }

    HeadlessProgram program_{temp_home_};
};

TEST_F(SaveFaultsTest, AKilledSaveLeavesTheOldOrTheNewContentAndARestartLeavesNoTemporaryFile) {
    std::mt19937 random(kSeed);
    auto autostart_entry = platform::autostart_entry_path();
    ASSERT_TRUE(autostart_entry) << autostart_entry.error().message();
    auto entry_text = platform::autostart_entry_text(std::filesystem::canonical(ODB_PROGRAM_PATH));
    ASSERT_TRUE(entry_text) << entry_text.error().message();

    int leftovers = 0;
    for (const auto& store : program_stores()) {
        SCOPED_TRACE(store.name);
        auto file = store.file(temp_home_);
        write_file(file, store.texts[0]);
        ASSERT_TRUE(start_program()) << program_.output();
        for (int kill = 0; kill < kKillsPerStore; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill));
            std::atomic<bool> killed = false;
            std::atomic<int> saves = 0;
            std::thread saver([&] {
                for (int i = 0; !killed; ++i) {
                    if (program_.invoke(store.command, store.arguments[(i + 1) % 2]).status == 0)
                        break;  // the program is gone
                    ++saves;
                }
            });
            // At least one save under way, then a kill anywhere in the next ones.
            EXPECT_TRUE(wait_until([&] { return saves > 0; })) << program_.output();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
            ::kill(program_.process().pid(), SIGKILL);
            killed = true;
            saver.join();
            ASSERT_TRUE(program_.process().wait_for_exit(10s));

            auto text = read_if_present(file);
            EXPECT_TRUE(text == store.texts[0] || text == store.texts[1]) << "torn " << store.name << ":\n" << text;
            if (std::filesystem::exists(*autostart_entry)) {
                EXPECT_EQ(read_file(*autostart_entry), *entry_text);
            }

            auto left = all_temporaries();
            leftovers += static_cast<int>(left.size());
            age(left);
            ASSERT_TRUE(start_program()) << program_.output();
            EXPECT_EQ(all_temporaries(), std::vector<std::string>{});
            EXPECT_EQ(read_if_present(file), text) << "the start changed " << store.name;
        }
        program_.process().stop();
    }
    RecordProperty("temporary_files_left_by_kills", leftovers);
}

// A tmpfs mounted over a folder for the test, unmounted at its end.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder);
        inside_ = std::filesystem::current_path() == folder;
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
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

}  // namespace
}  // namespace odb::testing
