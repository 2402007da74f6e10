// The placeholder commands through the real program's router, over its
// headless bridge: the default picture its start-up copied in, a choice, and
// the refusals the router and the commands give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_program.h"

namespace odb::testing {
namespace {

// Encodes the input as padded base64, to match the data URL the program returns. Six bits are
// output whenever at least six are pending; the rest are left-aligned and padding is added to a
// multiple of 4. Example: "M" (77) gives index 19, "T", then 16, "Q", then "==", so "TQ==". Only
// the low `count` bits are ever read, so bits shifted out of `bits` do not matter.
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char byte : bytes) {
        bits = bits << 8 | byte;
        count += 8;
        while (count >= 6)
            out += kAlphabet[(bits >> (count -= 6)) & 63];
    }
    if (count > 0)
        out += kAlphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0)
        out += '=';
    return out;
}

class PlaceholderProgramTest : public TempHomeTest {
protected:
    std::filesystem::path data() const { return temp_home_.data_home() / "io.orvanta.deskbridge"; }
    // JSON-encodes a string, the form in which the bridge returns string results.
    static std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

    // The program is started with the fixture's temporary home.
    HeadlessProgram program_{temp_home_};
};

TEST_F(PlaceholderProgramTest, TheCommandsAnswerThroughTheRouter) {
    ASSERT_TRUE(program_.start()) << program_.output();
    const auto fallback = data() / "placeholder.png";
    // Start-up copied the default picture into the data folder.
    ASSERT_TRUE(std::filesystem::exists(fallback));
    auto preview = program_.invoke("get_placeholder_image_base64");
    EXPECT_EQ(preview.status, 200);
    // The preview is the file's bytes as a PNG data URL.
    EXPECT_EQ(preview.body, quoted("data:image/png;base64," + base64(read_file(fallback))));
    EXPECT_EQ(program_.invoke("get_placeholder_image").body, quoted(fallback.string()));

    write_file(temp_home_.root() / "logo.jpeg", "jpeg bytes");
    // The chosen file is copied under the custom name. The preview then returns its bytes
    // unchanged, even though they are not a PNG.
    auto set = program_.invoke("set_placeholder_image", nlohmann::json{{"path", (temp_home_.root() / "logo.jpeg").string()}}.dump());
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.body, quoted((data() / "placeholder_custom.png").string()));
    EXPECT_EQ(program_.invoke("get_placeholder_image_base64").body,
              quoted("data:image/png;base64," + base64("jpeg bytes")));
    // Reset returns null, and the default path is chosen again.
    EXPECT_EQ(program_.invoke("reset_placeholder_image").body, "null");
    EXPECT_EQ(program_.invoke("get_placeholder_image").body, quoted(fallback.string()));

    struct Case {
        std::string command;
        std::string arguments;
        std::string body;
    };
    // Each case must answer 400 with exactly this body. The cases cover scene ids containing "/"
    // or "..", an unknown output, a missing argument rejected by the router, and a path that is
    // not a regular file.
    for (const auto& [command, arguments, body] : std::vector<Case>{
             {"set_scene_placeholder", R"({"sceneId":"../x","path":"/etc/hostname"})", R"("Invalid scene id: ../x")"},
             {"reset_scene_placeholder", R"({"sceneId":"a/b"})", R"("Invalid scene id: a/b")"},
             {"reset_scene_placeholder", R"({"sceneId":"none"})", R"("No output with id none")"},
             {"set_scene_placeholder", R"({"sceneId":"x"})",
              R"("invalid args `path` for command `set_scene_placeholder`: command set_scene_placeholder missing required key path")"},
             {"set_placeholder_image", R"({"path":"/dev/null"})", R"("Not a regular file: /dev/null")"},
         }) {
        auto reply = program_.invoke(command, arguments);
        EXPECT_EQ(reply.status, 400) << command << " " << arguments;
        EXPECT_EQ(reply.body, body) << command << " " << arguments;
    }
    // An unknown scene's preview is the default picture, the same as the one shown at the start.
    EXPECT_EQ(program_.invoke("get_scene_placeholder_base64", R"({"sceneId":"none"})").body, preview.body);
}

}  // namespace
}  // namespace odb::testing
