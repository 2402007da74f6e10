// Placeholders rendered by Debian's ffmpeg into running cameras on a private
// PipeWire daemon, through the placeholder commands, and read back by a
// camera consumer and from the camera's frame file.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/command_registry.h"
#include "core/log.h"
#include "platform/process.h"
#include "support/headless_shell_test.h"
#include "support/pipewire_cameras.h"
#include "support/wait.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/frames/frame_reader.h"
#include "vcam/frames/nv12.h"
#include "vcam/placeholders/placeholder_commands.h"
#include "vcam/scenes/scene_model.h"
#include "vcam/shared.h"
#include "vcam/tools/ffmpeg_image.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
// Even in both dimensions, so every NV12 chroma pair lies over a whole 2 x 2 block.
constexpr std::uint32_t kWidth = 64, kHeight = 48;
// The two output ids SetUp saves. kOwnScene is the one given a picture of its own in the last
// test.
constexpr char kScene[] = "3f2c9a7e-1b4d-4e8a-9c6f-0a1b2c3d4e5f";
constexpr char kOwnScene[] = "b1e2c3d4-0000-4000-8000-000000000002";

// These helpers are fixed to the camera size. nv12_of is the expected NV12 slot for a picture,
// compared whole with frames and with the stored slot.
std::vector<std::uint8_t> random_rgba(std::uint32_t seed) { return testing::random_rgba(kWidth, kHeight, seed); }
void write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba) {
    ASSERT_TRUE(testing::write_png(path, rgba, kWidth, kHeight));
}
std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba) { return testing::nv12_of(rgba, kWidth, kHeight); }

class PlaceholderCamerasTest : public odb::testing::HeadlessShellTest {
protected:
    void SetUp() override {
        log::set_console_output(false);
        // The private PipeWire daemon must be running first; its log goes into the failure
        // message.
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        ASSERT_TRUE(platform::find_program("ffmpeg")) << "Debian's ffmpeg is needed on PATH";
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        // The Application is built on shell_, so it can only come after start_shell.
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        register_placeholder_commands(registry_, shared_);
        // Cameras keep their files in a folder under the temporary home, created before any camera
        // starts.
        site_ = {ODB_MEDIA_SOURCE_PATH, temp_home_.root() / "cameras"};
        std::filesystem::create_directories(site_.folder);
        std::filesystem::create_directories(data());
        VirtualCamerasData model;
        // Both scenes are saved as outputs of the camera size, so the placeholder commands find an
        // output for either id.
        for (const char* id : {kScene, kOwnScene}) {
            VirtualCameraOutput output;
            output.id = id;
            // The name is "Scene " followed by the id's first character.
            output.name = std::string("Scene ") + id[0];
            output.width = kWidth;
            output.height = kHeight;
            model.outputs.push_back(output);
        }
        ASSERT_TRUE(save_virtual_cameras(data(), model));
    }
    void TearDown() override {
        // Clears the running devices in the shared state, under its lock, before the base class
        // tears the shell down.
        shared_.virtual_cameras->lock()->devices.clear();
        HeadlessShellTest::TearDown();
    }

    std::filesystem::path data() const { return temp_home_.root() / "data"; }

    // A running camera for the scene, as a restore would leave it.
    std::shared_ptr<VirtualCameraDevice> start_camera(const std::string& scene) {
        // The camera's name is a fixed prefix plus the scene id's first four characters.
        return cameras_.start_camera(site_, shared_.virtual_cameras, scene, "Orvanta - " + scene.substr(0, 4), kWidth,
                                     kHeight);
    }
    std::unique_ptr<testing::PipeWireFrameReader> consumer(const VirtualCameraDevice& device) {
        return cameras_.consumer(device.node_name);
    }
    std::uint64_t sequence(const VirtualCameraDevice& device) {
        auto reader = FrameFileReader::open(device.camera->frame_file);
        // 0 when the frame file does not open. Tests compare two readings to show that nothing was
        // written in between.
        return reader ? reader->header()->sequence : 0;
    }
    std::vector<std::uint8_t> placeholder_slot(const VirtualCameraDevice& device) {
        return testing::placeholder_slot(device.camera->frame_file);
    }

    std::string call(const std::string& name, const std::string& arguments) {
        const auto* command = registry_.find(name);
        // Runs the command as registered, with JSON arguments. An error comes back as text
        // starting with "error: ", which tests detect with rfind("error", 0).
        auto reply = command->body(*app_, app::Arguments(arguments, name));
        return reply ? *reply : "error: " + reply.error().message();
    }
    std::string scene_call(const std::string& name, const std::string& scene, const std::string& path = "") {
        // The scene id and path are JSON-escaped through to_compact_json before they are put into
        // the argument object.
        auto id = to_compact_json(OrderedJson(scene));
        if (path.empty())
            return call(name, fmt::format(R"({{"sceneId":{}}})", id));
        return call(name, fmt::format(R"({{"sceneId":{},"path":{}}})", id, to_compact_json(OrderedJson(path))));
    }

    // Members are destroyed in reverse order, so cameras_ outlives the application, registry and
    // shared state declared after it.
    testing::PipeWireCameras cameras_{temp_home_};
    Runtime runtime_{2};
    VcamShared shared_;
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
    CameraSite site_;
};

TEST_F(PlaceholderCamerasTest, FfmpegRendersThePictureExactlyAtTheOutputsSize) {
    // A random PNG read back through ffmpeg at its own size must give the same bytes, with no
    // scaling, colour or alpha change.
    auto picture = random_rgba(1);
    write_png(temp_home_.root() / "picture.png", picture);
    auto rgba = ffmpeg_image_to_rgba(temp_home_.root() / "picture.png", kWidth, kHeight, "ffmpeg");
    ASSERT_TRUE(rgba);
    EXPECT_EQ(*rgba, picture);
}

TEST_F(PlaceholderCamerasTest, ASceneChoiceAndItsResetBecomeTheRunningCamerasPlaceholder) {
    auto device = start_camera(kScene);
    ASSERT_TRUE(device);
    auto reader = consumer(*device);
    ASSERT_TRUE(reader);
    auto own = random_rgba(2);
    auto global = random_rgba(3);
    write_png(temp_home_.root() / "own.png", own);
    write_png(data() / "placeholder.png", global);

    // rfind("error", 0) is 0 only when the reply starts with "error", so any other reply passes.
    ASSERT_NE(scene_call("set_scene_placeholder", kScene, (temp_home_.root() / "own.png").string()).rfind("error", 0), 0u);
    // Written as the stored placeholder: it stays once no frame is live.
    EXPECT_EQ(placeholder_slot(*device), nv12_of(own));
    // The consumer waits up to 30 s for a streamed frame equal to the picture's NV12.
    EXPECT_TRUE(reader->wait_for_frame([&](const auto& frame) { return frame == nv12_of(own); }, 30s));

    EXPECT_EQ(scene_call("reset_scene_placeholder", kScene), "null");
    // After the reset, the scene has no picture of its own, so the global placeholder.png fills
    // the slot.
    EXPECT_EQ(placeholder_slot(*device), nv12_of(global));
    EXPECT_TRUE(reader->wait_for_frame([&](const auto& frame) { return frame == nv12_of(global); }, 30s));
}

TEST_F(PlaceholderCamerasTest, ACameraTheInterfaceIsPaintingOrThatDoesNotRunIsLeftAlone) {
    auto device = start_camera(kScene);
    ASSERT_TRUE(device);
    write_png(temp_home_.root() / "own.png", random_rgba(4));
    const auto before = sequence(*device);
    // Listing the scene in active_outputs makes it a camera the interface paints. The commands
    // then only store the copy.
    shared_.virtual_cameras->lock()->active_outputs.insert(kScene);
    const auto copy = (data() / fmt::format("placeholder_{}.png", kScene)).string();
    // The reply is the JSON path of the copy, placeholder_<scene id>.png in the data folder.
    EXPECT_EQ(scene_call("set_scene_placeholder", kScene, (temp_home_.root() / "own.png").string()),
              to_compact_json(OrderedJson(copy)));
    EXPECT_EQ(scene_call("reset_scene_placeholder", kScene), "null");
    // The other scene has no camera: stored, nothing pushed, no error.
    EXPECT_EQ(scene_call("set_scene_placeholder", kOwnScene, (temp_home_.root() / "own.png").string()).rfind("error", 0),
              std::string::npos);
    // An unchanged sequence shows that none of the three calls wrote a frame.
    EXPECT_EQ(sequence(*device), before);
    // The stored slot also does not hold the chosen picture.
    EXPECT_NE(placeholder_slot(*device), nv12_of(random_rgba(4)));
}

TEST_F(PlaceholderCamerasTest, ANewGlobalPictureReachesOnlyTheIdleCamerasWithoutOneOfTheirOwn) {
    auto idle = start_camera(kScene);
    auto with_own = start_camera(kOwnScene);
    ASSERT_TRUE(idle && with_own);
    write_png(temp_home_.root() / "own.png", random_rgba(5));
    ASSERT_EQ(scene_call("set_scene_placeholder", kOwnScene, (temp_home_.root() / "own.png").string()).rfind("error", 0),
              std::string::npos);
    // The sequence is read before the global change, to show later that the camera with its own
    // picture received nothing.
    const auto own_sequence = sequence(*with_own);
    auto reader = consumer(*idle);
    ASSERT_TRUE(reader);

    auto global = random_rgba(6);
    write_png(temp_home_.root() / "global.png", global);
    const auto arguments = fmt::format(R"({{"path":{}}})", to_compact_json(OrderedJson((temp_home_.root() / "global.png").string())));
    // A live frame shows for 3 s: chosen again until the consumer has seen it.
    bool seen = false;
    // Each round sets the picture again and waits 2 s for it. The loop ends on the first match or
    // after 60 s.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !seen && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_EQ(call("set_placeholder_image", arguments).rfind("error", 0), std::string::npos);
        seen = reader->wait_for_frame([&](const auto& frame) { return frame == nv12_of(global); }, 2s);
    }
    EXPECT_TRUE(seen);
    // Handed over as a streamed frame: the stored placeholder slot is untouched.
    EXPECT_NE(placeholder_slot(*idle), nv12_of(global));
    // The camera with a picture of its own got no frame at all.
    EXPECT_EQ(sequence(*with_own), own_sequence);
}

}  // namespace
}  // namespace odb::vcam
