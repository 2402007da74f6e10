// The cameras in the real program (headless) across an upgrade of the media
// source and with odd files in their private folder, on a private PipeWire
// daemon.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/session_process.h"
#include "support/headless_program.h"
#include "support/pipewire_cameras.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "vcam/camera_devices.h"
#include "support/camera_record.h"
#include "vcam/media_source.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
using testing::write_file;
// Bounds every wait on the program's log and on PipeWire nodes in this file.
constexpr auto kLimit = 60s;

// Writes a saved-scenes file with no inputs and one enabled 32x24, 30 fps output per pair, in the
// given order; ordered_json keeps each output's keys in the order written.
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
        // Every test needs the private PipeWire daemon; its log explains a failed start.
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        std::filesystem::create_directories(app_data());
        std::filesystem::create_directories(folder());
        // The cameras' runtime folder is made owner-only before the program starts.
        std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
        cameras_.end_recorded_in(folder());
    }

    std::filesystem::path app_data() const { return home_.data_home() / "io.orvanta.deskbridge"; }
    std::filesystem::path folder() const { return home_.runtime_dir() / "OrvantaVCam"; }
    std::filesystem::path record_of(const std::string& id) const {
        // A camera's record is camera-<key>.pid in that folder, with the key that camera_key
        // derives from the scene id.
        return folder() / ("camera-" + camera_key(id) + ".pid");
    }
    std::optional<pid_t> pid_of(const std::string& id) const {
        // An absent or unreadable record gives nullopt, which the tests assert against.
        auto record = testing::read_camera_record(record_of(id));
        return record ? std::optional(record->process.pid) : std::nullopt;
    }

    // The program run from a folder of the test's own, so that the media
    // source beside it can be replaced as an upgrade replaces it.
    void install_program() {
        const std::filesystem::path built(ODB_PROGRAM_PATH);
        std::error_code error;
        // The program is hard-linked, with a copy as the fallback when the link fails, as it does
        // across file systems; the media source is always a copy.
        std::filesystem::create_hard_link(built, installed() / built.filename(), error);
        if (error)
            std::filesystem::copy_file(built, installed() / built.filename());
        std::filesystem::copy_file(ODB_MEDIA_SOURCE_PATH, media_source());
        // assets and icons are linked in only where the build folder has them.
        for (const char* resources : {"assets", "icons"})
            if (std::filesystem::exists(built.parent_path() / resources))
                std::filesystem::create_directory_symlink(built.parent_path() / resources, installed() / resources);
        // sh takes the installed path as $0; shift drops the first argument after it, and exec
        // runs the installed program in sh's place with the rest, keeping sh's pid.
        program_.run_under({"sh", "-c", "shift; exec \"$0\" \"$@\"", (installed() / built.filename()).string()});
    }
    std::filesystem::path installed() const {
        // Created on each call, so any path below it can be written at once.
        auto path = home_.root() / "installed";
        std::filesystem::create_directories(path);
        return path;
    }
    std::filesystem::path media_source() const { return installed() / kMediaSourceName; }
    // A new file renamed over the old, as a package upgrade does it.
    void upgrade_media_source() {
        // A ".new" file beside the target, then a rename: the old file is replaced in one step,
        // and processes already running it keep the old one.
        auto fresh = media_source();
        fresh += ".new";
        std::filesystem::copy_file(ODB_MEDIA_SOURCE_PATH, fresh);
        std::filesystem::rename(fresh, media_source());
    }

    void start() {
        // Removed before each start, so a file left by the previous run of the program is not
        // there.
        std::filesystem::remove(program_.bridge_file());
        ASSERT_TRUE(program_.start()) << program_.output();
    }
    bool logged(const std::string& text) {
        // True once at least one app_lib log line matches within kLimit.
        return testing::wait_until([&] { return program_.count_log("app_lib", text) > 0; }, kLimit);
    }
    std::size_t described_count(const std::string& description) {
        std::size_t n = 0;
        // A failed listing is read as an empty list.
        for (const auto& node : testing::list_pipewire_nodes(cameras_.remote()).value_or(std::vector<testing::PipeWireNode>{}))
            n += node.property("node.description") == description;
        return n;
    }

    // home_ comes first: cameras_ and program_ are built from it and destroyed before it, so both
    // end before its folder is removed.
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
    // Replaced while both media sources run, so the removal below must end one whose file is no
    // longer the one on disk.
    upgrade_media_source();

    // Removal ends the media source, and its node goes.
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"a"})").status, 200);
    // Exactly one such line: the removal ends a's media source once.
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam", "Media source ended (pid " + std::to_string(*a_pid) + ")"), 1u)
        << program_.output();
    EXPECT_FALSE(platform::process_alive(*a_pid));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - A") == 0; }, kLimit));

    // The next start, after one more upgrade, takes the other camera over:
    // one node for the scene, and none once it is removed.
    program_.process().stop();
    // Stopping the program leaves b's media source running, so the next start has one to find.
    ASSERT_TRUE(platform::process_alive(*b_pid)) << "cameras outlive the program";
    upgrade_media_source();
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - B' on startup"));
    // The restore ends the earlier run's media source of b and starts a new one.
    EXPECT_FALSE(platform::process_alive(*b_pid));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 1; }, kLimit));
    const auto taken_over = pid_of("b");
    ASSERT_TRUE(taken_over);
    // A different pid shows that the camera was replaced, not merely adopted.
    EXPECT_NE(*taken_over, *b_pid);
    EXPECT_EQ(described_count("Orvanta - B"), 1u) << "one node per scene";
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"b"})").status, 200);
    EXPECT_FALSE(platform::process_alive(*taken_over));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 0; }, kLimit));
    // With both cameras removed, nothing is left in the runtime folder, records included.
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

// Whatever became of a camera's record while its media source ran, and
// whatever the runtime folder is called at the next start: the next start
// finds the media source by its process, one node per scene, and the
// removal leaves none.
TEST_F(CameraProgramTest, TheNextStartFindsEachMediaSourceByItsProcessWhateverItsRecordAndFolderName) {
    const auto runtime = home_.runtime_dir();
    // The link points at the real runtime folder, for the case that reaches it through a link.
    std::filesystem::create_directory_symlink(runtime, home_.root() / "runtime-link");
    // Each case changes one thing after the program stops and before the next start: three change
    // the record, two only how XDG_RUNTIME_DIR spells the same folder.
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
             // A doubled slash: a runtime folder /tmp/x/runtime is spelt /tmp/x//runtime.
             home_.set_env("XDG_RUNTIME_DIR", runtime.parent_path().string() + "//" + runtime.filename().string());
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round uses a new id and name (s0 and Scene 0, then s1 and Scene 1, and so on), so
        // nodes of earlier rounds never match.
        const std::string id = "s" + std::to_string(round), name = "Scene " + std::to_string(round++);
        const std::string friendly = "Orvanta - " + name;
        // Reset at the start of each round, because the last two cases leave it changed.
        home_.set_env("XDG_RUNTIME_DIR", runtime.string());
        write_file(app_data() / "virtual_cameras.json", small_scenes({{id, name}}));
        start();
        ASSERT_TRUE(logged("Restored virtual camera '" + friendly + "' on startup")) << program_.output();
        const auto earlier = pid_of(id);
        ASSERT_TRUE(earlier);
        program_.process().stop();
        ASSERT_TRUE(platform::process_alive(*earlier)) << "cameras outlive the program";
        // The change is made while no program runs but the earlier media source does.
        c.change(record_of(id));

        start();
        ASSERT_TRUE(logged("Restored virtual camera '" + friendly + "' on startup")) << program_.output();
        // Exactly once: the earlier media source is found by its process despite the changed
        // record or folder spelling.
        EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                     "Found media source of an earlier run (pid " + std::to_string(*earlier) +
                                         ") — removing stale camera and retrying"),
                  1u)
            << program_.output();
        EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(*earlier); }, kLimit));
        EXPECT_TRUE(testing::wait_until([&] { return described_count(friendly) == 1; }, kLimit));
        EXPECT_EQ(program_.invoke("remove_virtual_camera", "{\"id\":\"" + id + "\"}").status, 200);
        EXPECT_TRUE(testing::wait_until([&] { return described_count(friendly) == 0; }, kLimit)) << "removal leaves none";
        // No media source is left anywhere below the temporary home after each round.
        EXPECT_TRUE(testing::media_sources_below(home_.root()).empty());
        // Stopped so that the next round starts the program afresh.
        program_.process().stop();
    }
}

// A FIFO where a camera's record belongs, of a saved scene and of one that
// no scene owns: the restore reads neither, and the adds need not wait.
TEST_F(CameraProgramTest, AFifoAtACamerasRecordHoldsBackNeitherTheRestoreNorAnAdd) {
    // Scene a's record and one of a camera no scene owns are FIFOs; opening either for reading
    // would block until a writer came.
    write_file(app_data() / "virtual_cameras.json", small_scenes({{"a", "A"}, {"b", "B"}}));
    for (const auto* id : {"a", "gone"})
        ASSERT_EQ(::mkfifo(record_of(id).c_str(), 0600), 0);
    start();
    // Both cameras must appear within 20 s of the start, which shows neither FIFO stalled the
    // restore.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - A") == 1; }, 20s)) << program_.output();
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - B") == 1; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    const auto asked = std::chrono::steady_clock::now();
    // The add is timed too: a reply within 20 s shows it did not block on a FIFO.
    auto reply = program_.invoke("add_camera_input", R"({"name":"New"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - New") == 1; }, kLimit));
    // The program removes the FIFO of the camera no scene owns.
    EXPECT_FALSE(std::filesystem::exists(record_of("gone")));
    // Scene a's FIFO gives way to a regular file once its camera runs.
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::is_regular_file(record_of("a")); }, kLimit));
}

}  // namespace
}  // namespace odb::vcam
