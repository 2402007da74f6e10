// The cameras in the real program (headless) across an upgrade of the media
// source and with odd files in their private folder, on a private PipeWire
// daemon.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/version.h"
#include "platform/session_process.h"
#include "support/camera_record.h"
#include "support/headless_program.h"
#include "support/pipewire_cameras.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/cameras/media_source.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
using testing::write_file;
constexpr auto kLimit = 60s;

std::string small_scenes(const std::vector<std::pair<std::string, std::string>>& scenes) {
    nlohmann::ordered_json file{{"inputs", nlohmann::json::array()}, {"outputs", nlohmann::json::array()}};
    for (const auto& [id, name] : scenes)
        file["outputs"].push_back({{"id", id},           {"name", name},   {"width", 32},  {"height", 24},
                                   {"fps", 30},          {"layers", nlohmann::json::array()},
                                   {"enabled", true},    {"source_guid", nullptr},
                                   {"placeholder_image", nullptr}});
    return file.dump(2);
}

class CameraProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        std::filesystem::create_directories(app_data());
        std::filesystem::create_directories(folder());
        std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
        cameras_.end_recorded_in(folder());
    }

    std::filesystem::path app_data() const { return home_.data_home() / "io.orvanta.deskbridge"; }
    std::filesystem::path folder() const { return home_.runtime_dir() / "OrvantaVCam"; }
    std::filesystem::path record_of(const std::string& id) const {
        return folder() / ("camera-" + camera_key(id) + ".pid");
    }
    std::optional<pid_t> pid_of(const std::string& id) const {
        auto record = testing::read_camera_record(record_of(id));
        return record ? std::optional(record->process.pid) : std::nullopt;
    }

    // The program run from a folder of the test's own, so that the media
    // source beside it can be replaced as an upgrade replaces it.
    void install_program() {
        const std::filesystem::path built(ODB_PROGRAM_PATH);
        std::error_code error;
        std::filesystem::create_hard_link(built, installed() / built.filename(), error);
        if (error)
            std::filesystem::copy_file(built, installed() / built.filename());
        std::filesystem::copy_file(ODB_MEDIA_SOURCE_PATH, media_source());
        for (const char* resources : {"assets", "icons"})
            if (std::filesystem::exists(built.parent_path() / resources))
                std::filesystem::create_directory_symlink(built.parent_path() / resources, installed() / resources);
        program_.run_under({"sh", "-c", "shift; exec \"$0\" \"$@\"", (installed() / built.filename()).string()});
    }
    std::filesystem::path installed() const {
        auto path = home_.root() / "installed";
        std::filesystem::create_directories(path);
        return path;
    }
    std::filesystem::path media_source() const { return installed() / kMediaSourceName; }
    // A new file renamed over the old, as a package upgrade does it.
    void upgrade_media_source() {
        auto fresh = media_source();
        fresh += ".new";
        std::filesystem::copy_file(ODB_MEDIA_SOURCE_PATH, fresh);
        std::filesystem::rename(fresh, media_source());
    }

    void start() {
        std::filesystem::remove(program_.bridge_file());
        ASSERT_TRUE(program_.start()) << program_.output();
    }
    bool logged(const std::string& text) {
        return testing::wait_until([&] { return program_.count_log("app_lib", text) > 0; }, kLimit);
    }
    std::size_t described_count(const std::string& description) {
        std::size_t n = 0;
        for (const auto& node : testing::list_pipewire_nodes(cameras_.remote()).value_or(std::vector<testing::PipeWireNode>{}))
            n += node.property("node.description") == description;
        return n;
    }

    testing::TempHome home_;
    testing::PipeWireCameras cameras_{home_};
    testing::HeadlessProgram program_{home_};
};

TEST_F(CameraProgramTest, CamerasOfAMediaSourceReplacedOnDiskAreEndedAndTakenOverByTheNextStart) {
    install_program();
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}, {"b", "B"}}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup"));
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - B' on startup"));
    const auto a_pid = pid_of("a"), b_pid = pid_of("b");
    ASSERT_TRUE(a_pid && b_pid);
    upgrade_media_source();

    // Removal ends the media source, and its node goes.
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"a"})").status, 200);
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam", "Media source ended (pid " + std::to_string(*a_pid) + ")"), 1u)
        << program_.output();
    EXPECT_FALSE(platform::process_alive(*a_pid));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - A") == 0; }, kLimit));

    // The next start, after one more upgrade, takes the other camera over:
    // one node for the scene, and none once it is removed.
    program_.process().stop();
    ASSERT_TRUE(platform::process_alive(*b_pid)) << "cameras outlive the program";
    upgrade_media_source();
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - B' on startup"));
    EXPECT_FALSE(platform::process_alive(*b_pid));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 1; }, kLimit));
    const auto taken_over = pid_of("b");
    ASSERT_TRUE(taken_over);
    EXPECT_NE(*taken_over, *b_pid);
    EXPECT_EQ(described_count("Orvanta - B"), 1u) << "one node per scene";
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"b"})").status, 200);
    EXPECT_FALSE(platform::process_alive(*taken_over));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 0; }, kLimit));
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

// The same build at a second place (a reinstall elsewhere, the other of
// two build folders) takes over the cameras the first place left running:
// one node per scene at once, and a removal ends the camera.
TEST_F(CameraProgramTest, ARunFromAnotherPlaceTakesOverTheCamerasOfTheFirstAndRemovesThem) {
    install_program();
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}, {"b", "B"}}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup"));
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - B' on startup"));
    const auto a_pid = pid_of("a"), b_pid = pid_of("b");
    ASSERT_TRUE(a_pid && b_pid);
    program_.process().stop();

    program_.run_under({});
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup")) << program_.output();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - B' on startup")) << program_.output();
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam", "Could not tell whether a media source of "
                                                                      "'Orvanta - A' already runs; none is started beside it"),
              0u);
    EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(*a_pid) && !platform::process_alive(*b_pid); },
                                    kLimit))
        << "replaced";
    EXPECT_EQ(described_count("Orvanta - A"), 1u);
    EXPECT_EQ(described_count("Orvanta - B"), 1u);
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"a"})").status, 200);
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - A") == 0; }, kLimit));
    EXPECT_EQ(testing::media_sources_below(home_.root()).size(), 1u) << "B's alone";
}

// With no PipeWire server to reach, quick restarts start no media source
// beside the one an earlier run left, and an add says why its camera does
// not run, at once.
TEST_F(CameraProgramTest, WithNoPipeWireServerRestartsAddNoMediaSourceAndAnAddSaysWhy) {
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup"));
    const auto earlier = pid_of("a");
    ASSERT_TRUE(earlier);
    program_.process().stop();

    const std::string remote = cameras_.remote();
    home_.set_env("PIPEWIRE_REMOTE", (home_.root() / "no-server").string());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        start();
        EXPECT_TRUE(logged("Could not restore virtual camera 'A' on startup: the camera could not be started yet (it "
                           "is tried again every 60s): No PipeWire server answers"))
            << program_.output();
        ::kill(program_.process().pid(), SIGKILL);
        program_.process().stop();
        EXPECT_EQ(testing::media_sources_below(home_.root()), std::vector<pid_t>{*earlier});
    }
    start();
    auto reply = program_.invoke("add_camera_input", R"({"name":"New"})");
    const std::string why = "Virtual camera device creation failed for 'New': the camera could not be started yet (it "
                            "is tried again every 60s): No PipeWire server answers";
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), why);
    const auto logs = nlohmann::json::parse(program_.invoke("get_logs").body);
    EXPECT_NE(std::find(logs.begin(), logs.end(), why), logs.end()) << logs.dump();
    EXPECT_EQ(testing::media_sources_below(home_.root()), std::vector<pid_t>{*earlier});
    program_.process().stop();
    home_.set_env("PIPEWIRE_REMOTE", remote);
}

// Whatever became of a camera's record while its media source ran, and
// whatever the runtime folder is called at the next start: the next start
// finds the media source by its process, one node per scene, and the
// removal leaves none.
TEST_F(CameraProgramTest, TheNextStartFindsEachMediaSourceByItsProcessWhateverItsRecordAndFolderName) {
    const auto runtime = home_.runtime_dir();
    std::filesystem::create_directory_symlink(runtime, home_.root() / "runtime-link");
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    } cases[] = {
        {"the record deleted", [](const std::filesystem::path& record) { std::filesystem::remove(record); }},
        {"the record garbled", [](const std::filesystem::path& record) { write_file(record, "garbled\n"); }},
        {"a FIFO at the record",
         [](const std::filesystem::path& record) {
             std::filesystem::remove(record);
             ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
         }},
        {"the runtime folder through a link",
         [&](const std::filesystem::path&) { home_.set_env("XDG_RUNTIME_DIR", (home_.root() / "runtime-link").string()); }},
        {"the runtime folder with a doubled slash",
         [&](const std::filesystem::path&) {
             home_.set_env("XDG_RUNTIME_DIR", runtime.parent_path().string() + "//" + runtime.filename().string());
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(round), name = "Scene " + std::to_string(round++);
        const std::string friendly = "Orvanta - " + name;
        home_.set_env("XDG_RUNTIME_DIR", runtime.string());
        write_file(app_data() / "virtual_cameras.json", small_scenes({{id, name}}));
        start();
        ASSERT_TRUE(logged("Restored virtual camera '" + friendly + "' on startup")) << program_.output();
        const auto earlier = pid_of(id);
        ASSERT_TRUE(earlier);
        program_.process().stop();
        ASSERT_TRUE(platform::process_alive(*earlier)) << "cameras outlive the program";
        c.change(record_of(id));

        start();
        ASSERT_TRUE(logged("Restored virtual camera '" + friendly + "' on startup")) << program_.output();
        EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                     "Found media source of an earlier run (pid " + std::to_string(*earlier) +
                                         ") — removing stale camera and retrying"),
                  1u)
            << program_.output();
        EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(*earlier); }, kLimit));
        EXPECT_TRUE(testing::wait_until([&] { return described_count(friendly) == 1; }, kLimit));
        EXPECT_EQ(program_.invoke("remove_virtual_camera", "{\"id\":\"" + id + "\"}").status, 200);
        EXPECT_TRUE(testing::wait_until([&] { return described_count(friendly) == 0; }, kLimit)) << "removal leaves none";
        EXPECT_TRUE(testing::media_sources_below(home_.root()).empty());
        program_.process().stop();
    }
}

// A FIFO where a camera's record belongs, of a saved scene and of one that
// no scene owns: the restore reads neither, and the adds need not wait.
TEST_F(CameraProgramTest, AFifoAtACamerasRecordHoldsBackNeitherTheRestoreNorAnAdd) {
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}, {"b", "B"}}));
    for (const auto* id : {"a", "gone"})
        ASSERT_EQ(::mkfifo(record_of(id).c_str(), 0600), 0);
    start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - A") == 1; }, 20s)) << program_.output();
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 1; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    const auto asked = std::chrono::steady_clock::now();
    auto reply = program_.invoke("add_camera_input", R"({"name":"New"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - New") == 1; }, kLimit));
    EXPECT_FALSE(std::filesystem::exists(record_of("gone")));
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::is_regular_file(record_of("a")); }, kLimit));
}

// Scenes removed at once after a start, while the restore may not have
// reached them: nothing of their cameras runs after, in any round.
TEST_F(CameraProgramTest, ScenesRemovedJustAfterTheStartLeaveNoCameraBehind) {
    const std::vector<std::string> ids{"a", "b", "c"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
        start();
        for (const char* name : {"A", "B", "C"})
            ASSERT_TRUE(testing::wait_until([&] { return described_count(std::string("Orvanta - ") + name) == 1; }, kLimit))
                << program_.output();
        program_.process().stop();
        ASSERT_EQ(testing::media_sources_below(home_.root()).size(), 3u) << "cameras outlive the program";

        start();
        for (const auto& id : ids)
            EXPECT_EQ(program_.invoke("remove_virtual_camera", "{\"id\":\"" + id + "\"}").status, 200);
        EXPECT_TRUE(testing::wait_until(
            [&] {
                return program_.count_log("app_lib", "Application setup complete") > 0 &&
                       testing::media_sources_below(home_.root()).empty() && described_count("Orvanta - A") == 0 &&
                       described_count("Orvanta - B") == 0 && described_count("Orvanta - C") == 0;
            },
            kLimit))
            << program_.output();
        // Given time to make what it would: still nothing.
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(testing::media_sources_below(home_.root()).empty());
        EXPECT_EQ(nlohmann::json::parse(program_.invoke("get_virtual_cameras").body)["outputs"].size(), 0u);
        program_.process().stop();
    }
}

// An add whose camera cannot start yet (the camera folder a regular file):
// the scene is kept, the reply and the Logs page say why, and the camera
// comes up at the long pause once the folder can be made.
TEST_F(CameraProgramTest, AnAddWhoseCameraCannotStartYetKeepsTheSceneAndItsCameraComesUp) {
    std::filesystem::remove_all(folder());
    write_file(folder(), "not a folder");
    start();
    auto reply = program_.invoke("add_camera_input", R"({"name":"New"})");
    EXPECT_EQ(reply.status, 400);
    const auto message = nlohmann::json::parse(reply.body).get<std::string>();
    EXPECT_EQ(message, "Virtual camera device creation failed for 'New': the camera could not be started yet (it is "
                       "tried again every 60s): " +
                           folder().string() + " is not a folder");
    const auto logs = nlohmann::json::parse(program_.invoke("get_logs").body);
    EXPECT_NE(std::find(logs.begin(), logs.end(), message), logs.end()) << logs.dump();
    EXPECT_EQ(nlohmann::json::parse(program_.invoke("get_virtual_cameras").body)["outputs"].size(), 1u);
    std::filesystem::remove(folder());
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - New") == 1; }, 90s)) << program_.output();
}

// At a restore whose starts fail (the media source exits at once): the
// earlier run's camera is kept and goes on; a scene without one comes up
// at the long pause once the media source starts again.
TEST_F(CameraProgramTest, ARestoreWhoseStartsFailKeepsTheEarlierRunsCameraAndTriesTheOthersAgain) {
    install_program();
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup"));
    const auto earlier = pid_of("a");
    ASSERT_TRUE(earlier);
    program_.process().stop();

    const auto failing = home_.root() / "failing";
    // It answers for its version, and exits at once when started for a camera.
    write_file(failing, fmt::format("#!/bin/sh\n[ \"$1\" = --version ] && echo '{} {}' && exit 0\nexit 1\n",
                                    kMediaSourceName, kVersion));
    std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
    std::filesystem::rename(failing, media_source());
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}, {"b", "B"}}));
    start();
    ASSERT_TRUE(logged("Could not restore virtual camera 'B' on startup: the camera could not be started yet (it is "
                       "tried again every 60s): Media source reported failure for 'Orvanta - B'"))
        << program_.output();
    EXPECT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup"));
    EXPECT_TRUE(platform::process_alive(*earlier)) << "the camera that worked is kept";
    EXPECT_EQ(described_count("Orvanta - A"), 1u);
    upgrade_media_source();
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 1; }, 90s)) << program_.output();
    EXPECT_TRUE(platform::process_alive(*earlier));
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"a"})").status, 200);
    EXPECT_FALSE(platform::process_alive(*earlier));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - A") == 0; }, kLimit));
}

}  // namespace
}  // namespace odb::vcam
