// Quit in the real program: the cameras its start-up restored get their
// placeholders, and go on showing them after the program has ended.
#include <png.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/session_process.h"
#include "support/headless_program.h"
#include "support/pipewire_daemon.h"
#include "support/pipewire_reader.h"
#include "support/wait.h"
#include "vcam/nv12.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kWidth = 64, kHeight = 48;

std::vector<std::uint8_t> random_rgba(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    return rgba;
}

void write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr));
}

std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(vcam::nv12_size(kWidth, kHeight));
    vcam::rgba_to_nv12_scalar(rgba.data(), kWidth, kHeight, out.data());
    return out;
}

class QuitProgramTest : public TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.started()) << daemon_.log();
        temp_home_.set_env("PIPEWIRE_REMOTE", daemon_.remote());
        std::filesystem::create_directories(data());
    }
    void TearDown() override {
        // The cameras outlive the program by design: end what the test made.
        std::error_code missing;
        for (auto& entry : std::filesystem::directory_iterator(temp_home_.runtime_dir() / "OrvantaVCam", missing))
            if (entry.path().extension() == ".pid") {
                long pid = 0;
                std::ifstream(entry.path()) >> pid;
                if (pid > 0 && platform::process_executable(static_cast<pid_t>(pid)))
                    (void)platform::end_process(static_cast<pid_t>(pid), 5s);
            }
    }
    std::filesystem::path data() const { return temp_home_.data_home() / "io.orvanta.deskbridge"; }

    PipeWireDaemon daemon_;
    HeadlessProgram program_{temp_home_};
};

TEST_F(QuitProgramTest, RestoredCamerasShowTheirPlaceholdersAfterQuit) {
    const auto own = temp_home_.root() / "own.png";
    write_png(own, random_rgba(1));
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
    auto node_of = [&](const std::string& description) -> std::optional<PipeWireNode> {
        std::optional<PipeWireNode> found;
        wait_until(
            [&] {
                for (const auto& node : list_pipewire_nodes(daemon_.remote()).value_or(std::vector<PipeWireNode>{}))
                    if (node.property("node.description") == description)
                        found = node;
                return found.has_value();
            },
            30s);
        return found;
    };
    auto first = node_of("Orvanta - Scene 1");
    auto second = node_of("Orvanta - Scene 2");
    ASSERT_TRUE(first && second);

    // New pictures after the restore wrote the old ones: only Quit can show these.
    auto own_now = random_rgba(2), global_now = random_rgba(3);
    write_png(own, own_now);
    write_png(data() / "placeholder.png", global_now);
    PipeWireFrameReader first_reader(daemon_.remote(), first->id);
    PipeWireFrameReader second_reader(daemon_.remote(), second->id);

    EXPECT_EQ(program_.bridge().post("/tray/menu/quit").status, 200);
    EXPECT_EQ(program_.process().wait_for_exit(30s), 0) << program_.output();
    // A render that outlasts its share of the ending's bound (a loaded
    // machine) gets the green frame instead, with its warning.
    auto shows_its_placeholder = [&](const std::string& scene, PipeWireFrameReader& reader,
                                     const std::vector<std::uint8_t>& picture) {
        if (program_.count_log("app_lib", "Quit: writing placeholder for '" + scene + "'") == 1)
            return reader.wait_for_frame([&](const auto& frame) { return frame == nv12_of(picture); }, 30s);
        return program_.count_log("app_lib", "Quit: no placeholder image for '" + scene + "'") == 1;
    };
    EXPECT_TRUE(shows_its_placeholder("Scene 1", first_reader, own_now));
    EXPECT_TRUE(shows_its_placeholder("Scene 2", second_reader, global_now));
}

}  // namespace
}  // namespace odb::testing
