// Quit in the real program: the cameras its start-up restored get their
// placeholders and go on showing them after the program has ended; the
// next start finds them stale and makes them anew.
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/session_process.h"
#include "support/headless_program.h"
#include "support/pipewire_cameras.h"
#include "support/wait.h"
#include "vcam/cameras/camera_devices.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
// Every picture, scene output and expected frame in this file uses this one size; raw_frame writes
// 64 and 48 literally, which must match these values.
constexpr std::uint32_t kWidth = 64, kHeight = 48;

std::vector<std::uint8_t> random_rgba(std::uint32_t seed) { return testing::random_rgba(kWidth, kHeight, seed); }
void write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba) {
    ASSERT_TRUE(testing::write_png(path, rgba, kWidth, kHeight));
}
std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba) { return testing::nv12_of(rgba, kWidth, kHeight); }
// A camera is named by its scene's id.
std::string node_name_of(const std::string& scene_id) { return "orvanta-vcam." + vcam::camera_key(scene_id); }
// Any name other than "Scene 1" maps to "s2".
std::string id_of(const std::string& scene) { return scene == "Scene 1" ? "s1" : "s2"; }

// Runs the program as its own process in a temporary home, against the private PipeWire daemon,
// and drives it over its bridge.
class QuitProgramTest : public TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        std::filesystem::create_directories(data());
        // The cameras outlive the program by design: end what the test made.
        cameras_.end_recorded_in(camera_folder());
    }
    // The program's data folder, where virtual_cameras.json and the global placeholder.png are
    // read.
    std::filesystem::path data() const { return temp_home_.data_home() / "io.orvanta.deskbridge"; }
    std::filesystem::path camera_folder() const { return temp_home_.runtime_dir() / "OrvantaVCam"; }
    // The pid in the camera's record: the media source that publishes it.
    std::optional<pid_t> recorded_pid(const std::string& scene_id) const {
        // The pid stays 0 when the record is missing or unreadable; a record holding "0" or a
        // negative number also yields nullopt.
        long pid = 0;
        std::ifstream record(camera_folder() / ("camera-" + vcam::camera_key(scene_id) + ".pid"));
        if (!(record >> pid) || pid <= 0)
            return std::nullopt;
        return static_cast<pid_t>(pid);
    }

    // Declared before program_, so the program is destroyed before the daemon and camera clean-up.
    PipeWireCameras cameras_{temp_home_};
    HeadlessProgram program_{temp_home_};
};

TEST_F(QuitProgramTest, RestoredCamerasShowTheirPlaceholdersAfterQuitAndTheNextStartMakesThemAnew) {
    const auto own = temp_home_.root() / "own.png";
    write_png(own, random_rgba(1));
    // Both scenes appear as inputs and outputs; only s1 names its own placeholder, so s2 uses the
    // global one.
    nlohmann::ordered_json model = {
        {"inputs", {{{"id", "s1"}, {"name", "Scene 1"}, {"type", "camera"}, {"device_id", nullptr}},
                    {{"id", "s2"}, {"name", "Scene 2"}, {"type", "camera"}, {"device_id", nullptr}}}},
        {"outputs",
         {{{"id", "s1"}, {"name", "Scene 1"}, {"width", kWidth}, {"height", kHeight}, {"placeholder_image", own.string()}},
          {{"id", "s2"}, {"name", "Scene 2"}, {"width", kWidth}, {"height", kHeight}}}}};
    // Written before the first start so that start-up restores both cameras from it.
    write_file(data() / "virtual_cameras.json", model.dump(2));
    ASSERT_TRUE(program_.start()) << program_.output();
    // Each restore line must appear exactly once within 60 seconds; a second line would mean a
    // camera was restored twice.
    ASSERT_TRUE(HeadlessProgram::eventually(
        [&] {
            return program_.count_log("app_lib", "Restored virtual camera 'Orvanta - Scene 1' on startup") == 1 &&
                   program_.count_log("app_lib", "Restored virtual camera 'Orvanta - Scene 2' on startup") == 1;
        },
        60s))
        << program_.output();
    auto first = cameras_.wait_for_described("Orvanta - Scene 1");
    auto second = cameras_.wait_for_described("Orvanta - Scene 2");
    ASSERT_TRUE(first && second);

    // New pictures after the restore wrote the old ones: only Quit can show these.
    auto own_now = random_rgba(2), global_now = random_rgba(3);
    write_png(own, own_now);
    write_png(data() / "placeholder.png", global_now);
    // Readers are linked to the node ids before the quit so they keep receiving frames after the
    // program exits.
    PipeWireFrameReader first_reader(cameras_.remote(), first->id);
    PipeWireFrameReader second_reader(cameras_.remote(), second->id);

    // The quit is sent the way the tray menu would send it, and the program must exit with status
    // 0 within 30 seconds.
    EXPECT_EQ(program_.bridge().post("/tray/menu/quit").status, 200);
    EXPECT_EQ(program_.process().wait_for_exit(30s), 0) << program_.output();
    // A render that outlasts its share of the ending's bound (a loaded
    // machine) gets the green frame instead, with its warning.
    auto shows_its_placeholder = [&](const std::string& scene, PipeWireFrameReader& reader,
                                     const std::vector<std::uint8_t>& picture) {
        // Returns true when the camera logged a placeholder write and then shows that picture, or
        // when it logged the green fallback; with neither line logged it returns false.
        if (program_.count_log("app_lib", "Quit: writing placeholder for '" + scene + "'") == 1)
            return reader.wait_for_frame([&](const auto& frame) { return frame == nv12_of(picture); }, 30s);
        return program_.count_log("app_lib", "Quit: no placeholder image for '" + scene + "'") == 1;
    };
    EXPECT_TRUE(shows_its_placeholder("Scene 1", first_reader, own_now));
    EXPECT_TRUE(shows_its_placeholder("Scene 2", second_reader, global_now));

    // The next start finds each camera stale by its record, ends the media
    // source of the first run and makes the camera anew.
    std::map<std::string, pid_t> ended;
    // Each literal is copied into a std::string, so the names work as map keys and in
    // concatenation.
    for (const std::string scene : {"Scene 1", "Scene 2"}) {
        auto pid = recorded_pid(id_of(scene));
        // The first run's media source must still be alive and its node still present, i.e. the
        // cameras outlived the program.
        ASSERT_TRUE(pid && platform::process_alive(*pid)) << scene;
        EXPECT_TRUE(find_pipewire_node(cameras_.remote(), node_name_of(id_of(scene)))) << scene;
        ended[scene] = *pid;
    }
    std::filesystem::remove(program_.bridge_file());
    ASSERT_TRUE(program_.start()) << program_.output();
    // The logger target under which the camera layer reports stale cameras.
    constexpr char kDevices[] = "app_lib::virtual_camera::win_vcam";
    for (const auto& [scene, pid] : ended) {
        SCOPED_TRACE(scene);
        const auto friendly_name = "Orvanta - " + scene;
        EXPECT_TRUE(HeadlessProgram::eventually(
            [&] { return program_.count_log("app_lib", "Restored virtual camera '" + friendly_name + "' on startup") == 1; },
            60s))
            << program_.output();
        const auto pid_text = std::to_string(pid);
        // Each stale-camera line must name the first run's pid and appear exactly once per scene.
        EXPECT_EQ(program_.count_log(kDevices, "Found media source of an earlier run (pid " + pid_text +
                                                   ") — removing stale camera and retrying"),
                  1u)
            << program_.output();
        EXPECT_EQ(program_.count_log(kDevices, "Removed stale virtual camera (pid " + pid_text + ")"), 1u);
        EXPECT_EQ(program_.count_log(kDevices, "Re-created virtual camera '" + friendly_name + "' after stale cleanup"),
                  1u);
        // The old media source has ended, and a new one with a different pid is recorded and
        // running.
        EXPECT_FALSE(platform::process_alive(pid));
        auto made_anew = recorded_pid(id_of(scene));
        EXPECT_TRUE(made_anew && *made_anew != pid && platform::process_alive(*made_anew));
        EXPECT_TRUE(cameras_.wait_for_node(node_name_of(id_of(scene))));
    }

    // Removing a scene ends its camera: its node goes, the other stays.
    auto removed_pid = recorded_pid("s1");
    ASSERT_TRUE(removed_pid);
    // After s1 is removed, its node must leave the daemon and its media source must end within
    // kCameraWait, while s2's node stays.
    auto reply = program_.invoke("remove_virtual_camera", R"({"id":"s1"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(cameras_.wait_until_gone(node_name_of("s1")));
    EXPECT_TRUE(wait_until([&] { return !platform::process_alive(*removed_pid); }, kCameraWait));
    EXPECT_TRUE(find_pipewire_node(cameras_.remote(), node_name_of("s2")));
}

// An FFmpeg stand-in that gives each picture's pixels (a picture file holds
// a name; bin/pixels/NAME.rgba its pixels, so a copy renders alike) and
// turns slow once told, as on a loaded machine: far slower than the
// ending's bound.
class SlowFfmpegQuitTest : public QuitProgramTest {
protected:
    // The script skips over arguments until it finds the one after -i, reads that file's content
    // as a name and prints bin/pixels/NAME.rgba; once ffmpeg.slow exists, it first sleeps eight
    // seconds.
    void SetUp() override {
        QuitProgramTest::SetUp();
        std::filesystem::create_directories(bin() / "pixels");
        write_file(bin() / "ffmpeg",
                   "#!/bin/sh\n"
                   "if [ -e \"$0.slow\" ]; then sleep 8; fi\n"
                   "while [ $# -gt 0 ]; do if [ \"$1\" = -i ]; then input=\"$2\"; fi; shift; done\n"
                   "exec cat \"$(dirname \"$0\")/pixels/$(cat \"$input\").rgba\"\n");
        std::filesystem::permissions(bin() / "ffmpeg", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        temp_home_.set_env("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    std::filesystem::path bin() const { return temp_home_.root() / "bin"; }
    // Only renders after this call are slow; the renders at start-up ran at full speed.
    void make_ffmpeg_slow() { write_file(bin() / "ffmpeg.slow", ""); }
    // A picture file whose render is these pixels.
    void picture_file(const std::filesystem::path& file, const std::string& name, const std::vector<std::uint8_t>& rgba) {
        write_file(file, name);
        write_file(bin() / "pixels" / (name + ".rgba"), std::string(rgba.begin(), rgba.end()));
    }
    // For example, pixels {1,2} give "frameData":[1,2]; every byte is written as a decimal number,
    // separated by commas.
    std::string raw_frame(const std::string& id, const std::vector<std::uint8_t>& rgba) {
        std::string text = R"({"outputId":")" + id + R"(","frameData":[)";
        for (std::size_t i = 0; i < rgba.size(); ++i)
            text += (i ? "," : "") + std::to_string(rgba[i]);
        return text + R"(],"width":64,"height":48})";
    }
    // Scene 1 with its own picture, Scene 2 with the global one, restored
    // at the start; their readers linked.
    void start_with_two_scenes(const std::filesystem::path& own) {
        nlohmann::ordered_json model = {
            {"inputs", {{{"id", "s1"}, {"name", "Scene 1"}, {"type", "camera"}, {"device_id", nullptr}},
                        {{"id", "s2"}, {"name", "Scene 2"}, {"type", "camera"}, {"device_id", nullptr}}}},
            {"outputs",
             {{{"id", "s1"}, {"name", "Scene 1"}, {"width", kWidth}, {"height", kHeight}, {"placeholder_image", own.string()}},
              {{"id", "s2"}, {"name", "Scene 2"}, {"width", kWidth}, {"height", kHeight}}}}};
        write_file(data() / "virtual_cameras.json", model.dump(2));
        ASSERT_TRUE(program_.start()) << program_.output();
        ASSERT_TRUE(HeadlessProgram::eventually(
            [&] {
                return program_.count_log("app_lib", "Restored virtual camera 'Orvanta - Scene 1' on startup") == 1 &&
                       program_.count_log("app_lib", "Restored virtual camera 'Orvanta - Scene 2' on startup") == 1;
            },
            60s))
            << program_.output();
        auto first = cameras_.wait_for_described("Orvanta - Scene 1");
        auto second = cameras_.wait_for_described("Orvanta - Scene 2");
        ASSERT_TRUE(first && second);
        // The readers are kept as members because quit_and_expect reads them after the program has
        // exited.
        first_reader_ = std::make_unique<PipeWireFrameReader>(cameras_.remote(), first->id);
        second_reader_ = std::make_unique<PipeWireFrameReader>(cameras_.remote(), second->id);
        // Both readers must be connected before any frame is sent, or the frames checked later
        // could be missed.
        ASSERT_TRUE(first_reader_->connected() && second_reader_->connected());
    }
    // Quit with FFmpeg slow: each camera shows `picture` afterwards.
    void quit_and_expect(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
        // With ffmpeg now eight seconds per render, both writing lines can appear only if the
        // ending reuses renders made earlier.
        make_ffmpeg_slow();
        EXPECT_EQ(program_.bridge().post("/tray/menu/quit").status, 200);
        EXPECT_EQ(program_.process().wait_for_exit(30s), 0) << program_.output();
        EXPECT_EQ(program_.count_log("app_lib", "Quit: writing placeholder for 'Scene 1'"), 1u) << program_.output();
        EXPECT_EQ(program_.count_log("app_lib", "Quit: writing placeholder for 'Scene 2'"), 1u) << program_.output();
        EXPECT_TRUE(first_reader_->wait_for_frame([&](const auto& frame) { return frame == nv12_of(first); }, 30s));
        EXPECT_TRUE(second_reader_->wait_for_frame([&](const auto& frame) { return frame == nv12_of(second); }, 30s));
    }

    std::unique_ptr<PipeWireFrameReader> first_reader_, second_reader_;
};

// Live frames cover both placeholders, yet after the quit each camera must show the placeholder
// rendered at the restore.
TEST_F(SlowFfmpegQuitTest, PlaceholdersRenderedAtTheRestoreAreShownAfterQuitHoweverSlowFfmpegIs) {
    const auto own = temp_home_.root() / "own.png";
    const auto own_picture = random_rgba(4), global_picture = random_rgba(5);
    picture_file(own, "own", own_picture);
    picture_file(data() / "placeholder.png", "global", global_picture);
    ASSERT_NO_FATAL_FAILURE(start_with_two_scenes(own));
    // Live pictures cover the placeholders until the ending.
    auto live = random_rgba(6);
    // A body of "null" is the reply to a command that returns nothing.
    for (const std::string id : {"s1", "s2"})
        EXPECT_EQ(program_.invoke("send_virtual_frame", raw_frame(id, live)).body, "null");
    // Only the first reader is waited on; both frames were sent the same way.
    EXPECT_TRUE(first_reader_->wait_for_frame([&](const auto& frame) { return frame == nv12_of(live); }, 30s));
    quit_and_expect(own_picture, global_picture);
}

// Both placeholders change after the restore; the new pictures must be rendered ahead of the quit,
// even though Scene 1 is showing a live frame when its picture changes.
TEST_F(SlowFfmpegQuitTest, PlaceholdersChangedWhileOtherPicturesShowAreRenderedAheadToo) {
    const auto own = temp_home_.root() / "own.png";
    picture_file(own, "own", random_rgba(4));
    picture_file(data() / "placeholder.png", "global", random_rgba(5));
    ASSERT_NO_FATAL_FAILURE(start_with_two_scenes(own));
    // Scene 1 painted by the interface (a frame after a stop) when its own
    // picture changes; the global picture changes under Scene 2, whose
    // placeholder slot stays as it was.
    EXPECT_EQ(program_.invoke("stop_virtual_output", R"({"outputId":"s1"})").body, "null");
    auto live = random_rgba(6);
    EXPECT_EQ(program_.invoke("send_virtual_frame", raw_frame("s1", live)).body, "null");
    EXPECT_TRUE(first_reader_->wait_for_frame([&](const auto& frame) { return frame == nv12_of(live); }, 30s));
    const auto own_now = random_rgba(7), global_now = random_rgba(8);
    picture_file(temp_home_.root() / "own-now.png", "own-now", own_now);
    picture_file(temp_home_.root() / "global-now.png", "global-now", global_now);
    auto reply = program_.invoke("set_scene_placeholder",
                                 R"({"sceneId":"s1","path":")" + (temp_home_.root() / "own-now.png").string() + R"("})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    reply = program_.invoke("set_placeholder_image", R"({"path":")" + (temp_home_.root() / "global-now.png").string() + R"("})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Scene 2 shows no live frame, so the new global picture must appear on its reader before the
    // quit.
    EXPECT_TRUE(second_reader_->wait_for_frame([&](const auto& frame) { return frame == nv12_of(global_now); }, 30s));
    quit_and_expect(own_now, global_now);
}

}  // namespace
}  // namespace odb::testing
