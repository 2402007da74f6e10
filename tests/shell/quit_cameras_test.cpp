// The ending's camera work against an in-process application: running
// cameras on a private PipeWire daemon get their placeholder frames, which
// their media sources go on showing once the program's side is gone.
#include <signal.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "core/channel.h"
#include "core/log.h"
#include "platform/process.h"
#include "shell/app_state.h"
#include "shell/shutdown.h"
#include "support/headless_shell_test.h"
#include "support/pipewire_cameras.h"
#include "support/wait.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/frames/frame_reader.h"
#include "vcam/frames/nv12.h"
#include "vcam/scenes/scene_model.h"

namespace odb::shell {
namespace {

using namespace std::chrono_literals;
// Every picture, scene output and expected frame in this file uses this one size, so an NV12 frame
// built by nv12_of compares byte for byte with what a camera's frame file or PipeWire reader
// yields.
constexpr std::uint32_t kWidth = 64, kHeight = 48;

// These wrappers fix the size at kWidth×kHeight, so a test passes only a seed or pixels; each test
// uses its own seeds so the pictures it compares differ in content.
std::vector<std::uint8_t> random_rgba(std::uint32_t seed) { return testing::random_rgba(kWidth, kHeight, seed); }
// ASSERT_TRUE needs a function returning void, which is why this wrapper returns nothing; a failed
// write ends only this helper and marks the test as failed.
void write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba) {
    ASSERT_TRUE(testing::write_png(path, rgba, kWidth, kHeight));
}
std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba) { return testing::nv12_of(rgba, kWidth, kHeight); }
using testing::placeholder_slot;

// The green frame's NV12: Y 145, then U 54 and V 34 in pairs.
std::vector<std::uint8_t> green_nv12() {
    // Every byte starts at the luma value, and the chroma bytes are then overwritten; for 64×48
    // the luma plane is the first 3072 bytes.
    std::vector<std::uint8_t> out(vcam::nv12_size(kWidth, kHeight), 145);
    // The loop starts right after the luma plane and steps two bytes at a time, writing the
    // interleaved U and V of each pair.
    for (std::size_t i = static_cast<std::size_t>(kWidth) * kHeight; i < out.size(); i += 2) {
        out[i] = 0x36;
        out[i + 1] = 0x22;
    }
    return out;
}

// Runs the application in this process over a headless shell, with real cameras published on the
// private PipeWire daemon that cameras_ owns, so each test can call shut_down and then read the
// frames that remain.
class QuitCamerasTest : public odb::testing::HeadlessShellTest {
protected:
    // The order matters: the daemon and ffmpeg are checked first, the shell must exist before
    // Application takes *shell_, and state_ must be managed by the application before any camera
    // is started against it.
    void SetUp() override {
        // Console output is silenced; the tests read log lines through capture_ instead.
        log::set_console_output(false);
        // On failure the daemon's own log is printed to show why PipeWire did not come up.
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        ASSERT_TRUE(platform::find_program("ffmpeg")) << "Debian's ffmpeg is needed on PATH";
        // ASSERT_NO_FATAL_FAILURE is needed so that a fatal assertion inside start_shell also
        // stops SetUp here.
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        // Only the sending end of the 100-slot channel is kept for AppState; the receiving end is
        // dropped.
        state_ = std::make_shared<AppState>(make_channel<ha::HaCommand>(100).first);
        app_->manage(state_);
        // A gate of the test's own: the ending closes the program's for the
        // rest of the process.
        site_ = {ODB_MEDIA_SOURCE_PATH, temp_home_.root() / "cameras", std::make_shared<vcam::MediaSourceStarts>()};
        // The camera folder and the data folder must exist before save_virtual_cameras and
        // start_camera write into them.
        std::filesystem::create_directories(site_.folder);
        std::filesystem::create_directories(data());
    }
    // The registry's devices are cleared before the base class tears down the shell and the
    // temporary home.
    void TearDown() override {
        state_->vcam.virtual_cameras->lock()->devices.clear();
        HeadlessShellTest::TearDown();
    }

    std::filesystem::path data() const { return temp_home_.root() / "data"; }

    // Only outputs are saved; the model's other parts are left at their defaults.
    void save_scenes(const std::vector<vcam::VirtualCameraOutput>& outputs) {
        vcam::VirtualCamerasData model;
        model.outputs = outputs;
        ASSERT_TRUE(vcam::save_virtual_cameras(data(), model));
    }
    // With no placeholder given, the first test shows the global data()/placeholder.png being
    // used; a path to a file that does not exist falls back the same way.
    static vcam::VirtualCameraOutput output(std::string id, std::string name,
                                            std::optional<std::string> placeholder = std::nullopt) {
        vcam::VirtualCameraOutput made;
        made.id = std::move(id);
        made.name = std::move(name);
        made.width = kWidth;
        made.height = kHeight;
        made.placeholder_image = std::move(placeholder);
        return made;
    }
    // The friendly name is "Orvanta - " plus the scene id, e.g. "Orvanta - s1", which is the name
    // the media-source log line in the fifth test quotes.
    std::shared_ptr<vcam::VirtualCameraDevice> start_camera(const std::string& scene) {
        return cameras_.start_camera(site_, state_->vcam.virtual_cameras, scene, "Orvanta - " + scene, kWidth, kHeight);
    }
    // Links a PipeWire reader to the camera's node, so frames can be checked after the program's
    // side is gone.
    std::unique_ptr<testing::PipeWireFrameReader> consumer(const std::string& node_name) {
        return cameras_.consumer(node_name);
    }

    // Built from temp_home_ of the base class; as the first member declared here it is destroyed
    // last, after the application and state.
    testing::PipeWireCameras cameras_{temp_home_};
    log::ScopedCapture capture_;
    Runtime runtime_{2};
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<AppState> state_;
    vcam::CameraSite site_;
};

// Scene 1 has its own picture, Scene 2 names a deleted file and so falls back to the global one,
// and Scene 3 runs no camera, so it must produce no log line.
TEST_F(QuitCamerasTest, EachRunningCameraKeepsShowingItsOwnOrTheGlobalPlaceholderAfterTheEnding) {
    auto own = random_rgba(1), global = random_rgba(2);
    write_png(temp_home_.root() / "own.png", own);
    write_png(data() / "placeholder.png", global);
    save_scenes({output("s1", "Scene 1", (temp_home_.root() / "own.png").string()),
                 output("s2", "Scene 2", (temp_home_.root() / "deleted.png").string()),
                 output("s3", "Scene 3")});
    auto first = start_camera("s1");
    auto second = start_camera("s2");
    ASSERT_TRUE(first && second);
    // Node names and frame files are copied now because first and second are reset before the
    // final checks.
    const auto first_node = first->node_name, second_node = second->node_name;
    const auto first_file = first->camera->frame_file, second_file = second->camera->frame_file;
    // The readers are linked before the ending so they can still receive frames once the program's
    // side of the cameras is released.
    auto first_reader = consumer(first_node);
    auto second_reader = consumer(second_node);
    ASSERT_TRUE(first_reader && second_reader);

    // FFmpeg on a loaded machine may need more than the renders' share.
    ASSERT_TRUE(shut_down(*app_, 60s));
    // Exactly two lines in this order: Scene 3 has no running camera and is skipped without a
    // word.
    EXPECT_EQ(capture_->texts("app_lib"),
              (std::vector<std::string>{"Quit: writing placeholder for 'Scene 1'", "Quit: writing placeholder for 'Scene 2'"}));
    EXPECT_EQ(placeholder_slot(first_file), nv12_of(own));
    // Scene 2's own path is missing, so its slot must hold the global picture's NV12.
    EXPECT_EQ(placeholder_slot(second_file), nv12_of(global));

    // The program's side of the cameras gone: their media sources go on.
    first.reset();
    second.reset();
    // The registry also holds each device, so its entries are cleared too; only then has the
    // program released both cameras.
    state_->vcam.virtual_cameras->lock()->devices.clear();
    EXPECT_TRUE(first_reader->wait_for_frame([&](const auto& frame) { return frame == nv12_of(own); }, 30s));
    EXPECT_TRUE(second_reader->wait_for_frame([&](const auto& frame) { return frame == nv12_of(global); }, 30s));
}

// The camera is started before PATH is emptied, so only the ending's search for ffmpeg fails.
TEST_F(QuitCamerasTest, WithoutAnFfmpegToRunACameraGetsAGreenFrameAndAWarning) {
    write_png(data() / "placeholder.png", random_rgba(3));
    save_scenes({output("s1", "Scene 1")});
    auto camera = start_camera("s1");
    ASSERT_TRUE(camera);
    std::filesystem::create_directories(temp_home_.root() / "empty-bin");
    temp_home_.set_env("PATH", (temp_home_.root() / "empty-bin").string());

    ASSERT_TRUE(shut_down(*app_, 60s));
    EXPECT_TRUE(capture_->contains(log::Level::warn, "app_lib", "Quit: no placeholder image for 'Scene 1'"));
    auto file = vcam::FrameFileReader::open(camera->camera->frame_file);
    ASSERT_TRUE(file);
    auto header = file->header();
    // A positive sequence shows that a frame was written at all, so the active-slot check below is
    // not comparing an untouched file.
    ASSERT_TRUE(header && header->sequence > 0);
    EXPECT_EQ(file->slot(header->active).value_or(std::vector<std::uint8_t>{}), green_nv12());
    // The green frame goes to the active slot only; the placeholder slot stays empty.
    EXPECT_TRUE(placeholder_slot(camera->camera->frame_file).empty());
}

// Checks both that the ending gives up on a render that runs past its share, falling back to
// green, and that the whole ending still returns within kShutdownBound plus five seconds of slack.
TEST_F(QuitCamerasTest, ARenderThatOutlastsItsShareGetsTheGreenFrameAndTheEndingKeepsItsBound) {
    write_png(data() / "placeholder.png", random_rgba(5));
    save_scenes({output("s1", "Scene 1")});
    auto camera = start_camera("s1");
    ASSERT_TRUE(camera);
    // An FFmpeg that hangs (a picture on a hung mount) far past the bound.
    const auto bin = temp_home_.root() / "slow-bin";
    std::filesystem::create_directories(bin);
    // The script sleeps 15 seconds and then creates "$0.done", i.e. slow-bin/ffmpeg.done, marking
    // that it ran to the end.
    testing::write_file(bin / "ffmpeg", "#!/bin/sh\nsleep 15\ntouch \"$0.done\"\n");
    // owner_all includes the execute bit, so the shell can run the script.
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The slow directory is put before the existing PATH so its ffmpeg is found first; a PATH that
    // is unset falls back to /usr/bin:/bin.
    temp_home_.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

    const auto started = std::chrono::steady_clock::now();
    // Uses the default bound, unlike the other tests' 60 seconds, so the time check below measures
    // that bound.
    ASSERT_TRUE(shut_down(*app_));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShutdownBound + 5s);
    EXPECT_TRUE(capture_->contains(log::Level::warn, "app_lib", "Quit: no placeholder image for 'Scene 1'"));
    auto file = vcam::FrameFileReader::open(camera->camera->frame_file);
    ASSERT_TRUE(file);
    auto header = file->header();
    ASSERT_TRUE(header && header->sequence > 0);
    EXPECT_EQ(file->slot(header->active).value_or(std::vector<std::uint8_t>{}), green_nv12());
    // The render left behind ends by itself.
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(bin / "ffmpeg.done"); }, 60s));
}

// Scene 2 runs no camera, and Scene 1's camera cannot be reached because the test holds the
// registry lock throughout shut_down.
TEST_F(QuitCamerasTest, ABusyCameraLockOrNoRunningCameraWritesNothing) {
    write_png(data() / "placeholder.png", random_rgba(4));
    save_scenes({output("s1", "Scene 1"), output("s2", "Scene 2")});
    auto camera = start_camera("s1");
    ASSERT_TRUE(camera);
    {
        // The lock is held only inside this block; it must be released before TearDown locks the
        // registry again.
        auto held = state_->vcam.virtual_cameras->lock();
        ASSERT_TRUE(shut_down(*app_));
    }
    // The fallback line is the only one: no placeholder is written while the lock is held.
    EXPECT_EQ(capture_->texts("app_lib"),
              (std::vector<std::string>{
                  "Quit: could not acquire lock — media source will auto-fallback to placeholder after 3s"}));
    EXPECT_TRUE(placeholder_slot(camera->camera->frame_file).empty());
}

// A media source that ends once the ending has begun is not started again:
// the program would leave it behind, unwatched.
TEST_F(QuitCamerasTest, AMediaSourceThatEndsDuringTheEndingIsNotStartedAgain) {
    // Uses the process-wide starts, which stay closed once any shutdown in this process has closed
    // them; hence the skip when an earlier test got there first.
    site_.starts = vcam::program_media_source_starts();
    if (site_.starts->closed())
        GTEST_SKIP() << "an earlier test of this process has ended the program";
    // A zero pause means a restart, if one were allowed, would happen at once, so the absence of a
    // new media source is meaningful.
    site_.restarts.first_pause = 0ms;
    save_scenes({output("s1", "Scene 1")});
    auto camera = start_camera("s1");
    ASSERT_TRUE(camera && camera->media_source_pid());
    const pid_t pid = *camera->media_source_pid();
    ASSERT_TRUE(shut_down(*app_));
    // The media source is killed only after the ending, so its exit falls in the closed period.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return capture_->contains(log::Level::info, "app_lib::virtual_camera::win_vcam",
                                      "Media source for 'Orvanta - s1' ended while the program ends; it is not "
                                      "started again");
        },
        30s));
    // No pid is left because no new media source was started, and the node leaves the daemon
    // below.
    EXPECT_FALSE(camera->media_source_pid());
    EXPECT_TRUE(cameras_.wait_until_gone(camera->node_name));
}

// With no camera started, the ending logs nothing under app_lib at all.
TEST_F(QuitCamerasTest, OutputsWithoutARunningCameraAreSkippedSilently) {
    save_scenes({output("s1", "Scene 1"), output("s2", "Scene 2")});
    ASSERT_TRUE(shut_down(*app_));
    EXPECT_TRUE(capture_->texts("app_lib").empty());
}

}  // namespace
}  // namespace odb::shell
