// The scene commands, the start-up restore and the frame road in the real
// program (headless), with real cameras on a private PipeWire daemon.

#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/session_process.h"
#include "support/camera_record.h"
#include "support/headless_program.h"
#include "support/pipewire_cameras.h"
#include "support/pipewire_daemon.h"
#include "support/pipewire_reader.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "vcam/cameras/camera_devices.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/frame_reader.h"
#include "vcam/frames/image_decode.h"
#include "vcam/frames/nv12.h"
#include "vcam/frames/ycbcr_nv12.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;
// The one bound for every wait in this file: log lines, PipeWire nodes, frames and process ends.
// The PipeWire restart test doubles it where media sources must first end by themselves.
constexpr auto kLimit = 60s;

// Compresses tightly packed RGBA with 4:2:0 chroma subsampling at quality 85. A pitch of 0 tells
// turbojpeg that rows are width * 4 bytes. The library's buffer is copied into a vector and freed,
// so the caller holds plain bytes. Expected camera frames come from these JPEG bytes through
// nv12_of_jpeg, not from the RGBA, so the loss in compression never enters a comparison.
std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA, &jpeg, &size,
                TJSAMP_420, 85, 0);
    std::vector<std::uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return out;
}

// Fills every byte, alpha included, from a Mersenne Twister seeded with seed. Each byte keeps the
// low 8 bits of one 32-bit draw, so one seed always gives one picture. Example: 64x48 gives 4 * 64
// * 48 = 12288 bytes of noise, which compresses poorly.
std::vector<std::uint8_t> random_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> rgba(4ull * width * height);
    for (auto& byte : rgba)
        byte = static_cast<std::uint8_t>(random());
    return rgba;
}

// What the camera shows for a JPEG of its size: its own planes to NV12.
std::vector<std::uint8_t> nv12_of_jpeg(const std::vector<std::uint8_t>& jpeg, std::uint32_t width,
                                       std::uint32_t height) {
    // Decodes straight to the camera's width and height. A failed decode marks the test failed but
    // still returns a buffer of nv12_size bytes left as constructed, so the frame wait that uses
    // it fails rather than crashing.
    PlanarJpegDecoder decoder;
    auto planes = decoder.decode(jpeg, width, height);
    EXPECT_TRUE(planes);
    std::vector<std::uint8_t> out(nv12_size(width, height));
    // The scalar conversion writes exactly nv12_size(width, height) bytes into the buffer sized
    // for them.
    if (planes)
        ycbcr_to_nv12_scalar(*planes, out.data());
    return out;
}

// Builds the send_virtual_frame arguments as text. The id goes through a JSON dump, so quotes in
// it are escaped, and every byte is written as a decimal number in a JSON array. Width and height
// are always written as 1, whatever the bytes hold. Example: id "s1" with bytes {255, 216} gives
// {"outputId":"s1","frameData":[255,216],"width":1,"height":1}.
std::string frame_arguments(const std::string& id, const std::vector<std::uint8_t>& bytes) {
    std::string text = R"({"outputId":)" + nlohmann::json(id).dump() + R"(,"frameData":[)";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text += (i ? "," : "") + std::to_string(bytes[i]);
    return text + R"(],"width":1,"height":1})";
}

// The node.description expected for a scene: the fixed prefix followed by the name unchanged, so "
// Side cam " keeps its blanks.
std::string friendly(const std::string& name) { return "Orvanta - " + name; }

// One entry of the file's inputs array. Keys are in the order the program writes them, because
// tests compare the saved file with file_text byte for byte. A missing device id is written as
// JSON null.
ordered_json input_record(const std::string& id, const std::string& name, const ordered_json& device = nullptr) {
    return {{"id", id}, {"name", name}, {"type", "camera"}, {"device_id", device}};
}

// One entry of outputs. The defaults (1920x1080, 30 fps, enabled, no layers, null placeholder) are
// what an add writes, as the first sequence test checks. guid is the node name for added scenes
// and null in files the tests write before a start.
ordered_json output_record(const std::string& id, const std::string& name, const ordered_json& guid,
                           ordered_json layers = ordered_json::array(), std::uint32_t width = 1920,
                           std::uint32_t height = 1080, bool enabled = true,
                           const ordered_json& placeholder = nullptr) {
    return {{"id", id},           {"name", name},   {"width", width},      {"height", height},
            {"fps", 30},          {"layers", layers}, {"enabled", enabled}, {"source_guid", guid},
            {"placeholder_image", placeholder}};
}

// The whole file, with keys in insertion order and two-space indentation. Tests compare the
// program's saved text to this string exactly, so the order and indentation matter as much as the
// values. No inputs or outputs gives empty arrays, not missing keys.
std::string file_text(const std::vector<ordered_json>& inputs, const std::vector<ordered_json>& outputs) {
    ordered_json file;
    file["inputs"] = ordered_json::array();
    for (const auto& input : inputs)
        file["inputs"].push_back(input);
    file["outputs"] = ordered_json::array();
    for (const auto& output : outputs)
        file["outputs"].push_back(output);
    return file.dump(2);
}

// The camera's PipeWire node name, which is also the scene's source_guid:
// named by the scene's id.
std::string node_name_of(const std::string& scene_id) { return "orvanta-vcam." + camera_key(scene_id); }
// The camera's frame file, under the runtime folder.
std::filesystem::path frame_file_of(const std::filesystem::path& runtime_dir, const std::string& scene_id) {
    // The frame file, the .pid record and the .log file all carry camera_key of the scene id, the
    // same key as in the node name (see files_of).
    return runtime_dir / "OrvantaVCam" / ("frame-" + camera_key(scene_id) + ".bin");
}

// Each test gets its own PipeWire daemon and temporary home. Setting PIPEWIRE_REMOTE in the home
// points the program and every media source it starts at that daemon.
class SceneProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A daemon that did not start ends the test here, with its log, before the home is
        // touched.
        ASSERT_TRUE(daemon_.started()) << daemon_.log();
        home_.set_env("PIPEWIRE_REMOTE", daemon_.remote());
        // The app-data folder must exist before tests write model_file into it.
        std::filesystem::create_directories(app_data());
    }
    // Makes a folder writable again even when the test stopped before doing so itself. It then
    // stops the program and ends each media source named by a .pid record, because those keep
    // running after the program exits.
    void TearDown() override {
        if (unwritable_)
            make_writable(*unwritable_);
        program_.process().stop();
        // Cameras outlive the program by design: end what the test left.
        std::error_code missing;
        // The error_code form means a test that never created the camera folder gets no exception
        // here. The loop then sees no entries.
        for (auto& entry : std::filesystem::directory_iterator(home_.runtime_dir() / "OrvantaVCam", missing))
            if (entry.path().extension() == ".pid") {
                // Only records that read_camera_record can parse lead to an end; any other .pid
                // file is left alone.
                if (auto record = testing::read_camera_record(entry.path()))
                    testing::end_media_source(record->process.pid);
            }
    }

    std::filesystem::path app_data() const { return home_.data_home() / "io.orvanta.deskbridge"; }
    std::filesystem::path model_file() const { return app_data() / "virtual_cameras.json"; }
    std::string model_text() const { return read_file(model_file()); }

    // A failed start records a fatal failure, which in a helper returns only from the helper. The
    // calling test's next assertions then stop it.
    void start() { ASSERT_TRUE(program_.start()) << program_.output(); }

    bool logged(const std::string& text) {
        // Polls the app_lib log until text has appeared at least once, and returns false if kLimit
        // passes first.
        return testing::wait_until([&] { return program_.count_log("app_lib", text) > 0; }, kLimit);
    }

    // The camera node that shows this description.
    std::optional<testing::PipeWireNode> wait_for_node(const std::string& friendly_name) {
        std::optional<testing::PipeWireNode> node;
        // The assignment inside the predicate keeps the node found on the last poll. The result is
        // nullopt if none appeared within kLimit.
        testing::wait_until([&] { return (node = described(friendly_name)).has_value(); }, kLimit);
        return node;
    }
    std::optional<testing::PipeWireNode> described(const std::string& friendly_name) {
        // A failed node listing counts as no nodes, so the result is nullopt rather than an error.
        // The first node with exactly this description is returned.
        for (const auto& node : testing::list_pipewire_nodes(daemon_.remote()).value_or(std::vector<testing::PipeWireNode>{}))
            if (node.property("node.description") == friendly_name)
                return node;
        return std::nullopt;
    }

    // The id of the scene a successful add_camera_input replied with.
    std::string add_scene(const std::string& arguments) {
        // A successful add replies with the whole model, and the new scene is its last output. The
        // reply is also checked against the saved file, parsed, so key order does not matter
        // there.
        auto reply = program_.invoke("add_camera_input", arguments);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Parsing with exceptions off gives a discarded value for a non-JSON body. That value is
        // not an object, so the function returns an empty id.
        auto model = nlohmann::json::parse(reply.body, nullptr, false);
        // operator[] on a non-const object inserts null for a missing key, and null counts as
        // empty. So an object reply without outputs also gives an empty id.
        if (!model.is_object() || model["outputs"].empty())
            return {};
        EXPECT_EQ(nlohmann::json::parse(model_text()), model) << "the reply is the saved model";
        return model["outputs"].back()["id"];
    }

    std::vector<std::string> logs() {
        // The Logs-page list. get_logs must reply with a JSON array of strings, or the parse
        // throws and fails the test.
        return nlohmann::json::parse(program_.invoke("get_logs").body).get<std::vector<std::string>>();
    }

    // A live picture is shown for 3 s after it was written: sent again
    // until the reader has it.
    bool send_until_seen(testing::PipeWireFrameReader& reader, const std::string& arguments,
                         const std::vector<std::uint8_t>& expected) {
        // Each round sends the picture again and waits at most 1 s for the reader to see expected,
        // so kLimit allows about 60 rounds.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = program_.invoke("send_virtual_frame", arguments);
            // Any reply other than "null" means the frame was refused, and it would never be seen,
            // so the loop stops at once with false.
            if (reply.body != "null")
                return false;
            if (reader.wait_for_frame([&](const auto& frame) { return frame == expected; }, 1s))
                return true;
        }
        return false;
    }

    // Root passes permission bits; an immutable folder stops it too.
    bool make_unwritable(const std::filesystem::path& folder) {
        // Recorded first, so TearDown restores the folder even if the probe shows it is still
        // writable.
        unwritable_ = folder;
        // Leaves the owner only read and search permission on the folder. Root ignores these bits,
        // so the immutable flag below is needed as well.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        if (::geteuid() == 0)
            (void)testing::run_and_capture({"chattr", "+i", folder.string()});
        // The probe file opening means writing still works there. The caller then restores the
        // folder and skips the test.
        std::ofstream probe(folder / "probe");
        return !probe.is_open();
    }
    void make_writable(const std::filesystem::path& folder) {
        // Undoes the steps in reverse order. The immutable flag must be cleared first, because an
        // immutable folder refuses a permission change as well.
        if (::geteuid() == 0)
            (void)testing::run_and_capture({"chattr", "-i", folder.string()});
        // owner_all replaces every permission bit, so group and other permissions end up cleared.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        unwritable_.reset();
    }

    testing::PipeWireDaemon daemon_;
    testing::TempHome home_;
    // Declared after home_, so it is built from a home that is already constructed.
    testing::HeadlessProgram program_{home_};
    // The folder currently made unwritable, if any. TearDown uses it to restore the folder.
    std::optional<std::filesystem::path> unwritable_;
};

// One command of a sequence. add_camera_input steps go through add_scene rather than invoke, and
// their ids are kept in order for the {idN} markers of later steps.
struct Step {
    std::string command;
    std::string arguments;  // {id0}, {id1} ... stand for the ids the adds replied with
    std::string error;      // the expected error reply, empty for success
};

struct Sequence {
    std::string name;
    std::vector<Step> steps;
    // Given the ids the adds replied with, it returns the exact text the file must hold after the
    // last step.
    std::function<std::string(const std::vector<std::string>& ids)> file;
};

// Replaces every {idN} with ids[N], searching from the start of the text after each replacement.
// Example: {"id":"{id0}"} with ids {"x"} gives {"id":"x"}. Markers with no id, such as {id2} when
// there are two ids, stay as written.
std::string with_ids(std::string text, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string marker = "{id" + std::to_string(i) + "}";
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker))
            text.replace(at, marker.size(), ids[i]);
    }
    return text;
}

// An add writes the camera's node name as the output's source_guid.
std::string guid(const std::string& id) { return node_name_of(id); }

// One running program goes through all the sequences. Each sequence starts with no file, so each
// sequence's expected text lists only its own scenes.
TEST_F(SceneProgramTest, SceneCommandSequencesLeaveExactlyThisFile) {
    // A complete layer record with every key. Comparing the files then checks that the program
    // writes the layer back in exactly this shape and key order.
    const ordered_json layer = {{"id", "l1"},
                                {"name", "Logo"},
                                {"type", "image"},
                                {"source_id", nullptr},
                                {"visible", false},
                                {"transform",
                                 {{"x", 0.5},
                                  {"y", 0.25},
                                  {"width", 0.5},
                                  {"height", 0.5},
                                  {"rotation", 90.0},
                                  {"opacity", 1.0},
                                  {"z_index", 2},
                                  {"crop_top", 0.0},
                                  {"crop_right", 0.0},
                                  {"crop_bottom", 0.0},
                                  {"crop_left", 0.0},
                                  {"border_radius", 8.0},
                                  {"corner_smoothing", 60.0}}},
                                {"color", nullptr},
                                {"image_path", "/tmp/logo.png"},
                                {"text", nullptr},
                                {"font_family", nullptr},
                                {"font_size", nullptr},
                                {"text_color", nullptr}};
    // Every step with an empty error must reply 200 with the model. The one step with an error
    // must leave the file as it was.
    const std::vector<Sequence> sequences = {
        {"an add without a device id, one with null and one with a device; blanks are kept",
         {{"add_camera_input", R"({"name":"Desk"})", ""},
          {"add_camera_input", R"({"name":"  Side cam ","deviceId":null})", ""},
          {"add_camera_input", R"({"name":"Top","deviceId":"/dev/video0"})", ""}},
         [](const auto& ids) {
             // A missing deviceId and a null one both end up as null, and the name keeps its
             // leading and trailing blanks.
             return file_text({input_record(ids[0], "Desk"), input_record(ids[1], "  Side cam "),
                               input_record(ids[2], "Top", "/dev/video0")},
                              {output_record(ids[0], "Desk", guid(ids[0])),
                               output_record(ids[1], "  Side cam ", guid(ids[1])),
                               output_record(ids[2], "Top", guid(ids[2]))});
         }},
        {"renames, one of an unknown id; layers set, emptied, and refused for an unknown id",
         {{"add_camera_input", R"({"name":"Desk"})", ""},
          {"add_camera_input", R"({"name":"Side"})", ""},
          {"rename_scene", R"({"id":"{id0}","name":"Main"})", ""},
          {"rename_scene", R"({"id":"nobody","name":"X"})", ""},
          {"update_virtual_camera_layers", R"({"id":"{id1}","layers":[)" + layer.dump() + "]}", ""},
          {"update_virtual_camera_layers", R"({"id":"{id0}","layers":[]})", ""},
          {"update_virtual_camera_layers", R"({"id":"nobody","layers":[]})", "No output with id nobody"}},
         [layer](const auto& ids) {
             // The rename of an unknown id succeeds and changes nothing, while the layer update of
             // an unknown id is refused. Desk's layers were emptied, and only Side keeps the
             // layer.
             return file_text({input_record(ids[0], "Main"), input_record(ids[1], "Side")},
                              {output_record(ids[0], "Main", guid(ids[0])),
                               output_record(ids[1], "Side", guid(ids[1]), ordered_json::array({layer}))});
         }},
        {"a removal, and one of an unknown id",
         {{"add_camera_input", R"({"name":"Desk"})", ""},
          {"add_camera_input", R"({"name":"Side"})", ""},
          {"remove_virtual_camera", R"({"id":"{id0}"})", ""},
          {"remove_virtual_camera", R"({"id":"nobody"})", ""}},
         [](const auto& ids) {
             // The removal of an unknown id also succeeds; only the Side scene is left.
             return file_text({input_record(ids[1], "Side")}, {output_record(ids[1], "Side", guid(ids[1]))});
         }},
    };
    start();
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // With the file gone, this sequence's adds start from no scenes.
        std::filesystem::remove(model_file());
        std::vector<std::string> ids;
        for (const auto& step : sequence.steps) {
            SCOPED_TRACE(step.command + " " + step.arguments);
            if (step.command == "add_camera_input") {
                ids.push_back(add_scene(step.arguments));
                // Each add must reply with a 36-character id. An empty id from add_scene fails
                // here before any step uses it.
                ASSERT_EQ(ids.back().size(), 36u);
                // add_scene has already checked the reply and the saved file for this step.
                continue;
            }
            // Kept so that a refused step can be shown to have written nothing.
            auto before = model_text();
            auto reply = program_.invoke(step.command, with_ids(step.arguments, ids));
            if (step.error.empty()) {
                EXPECT_EQ(reply.status, 200) << reply.body;
                // A successful command replies with the whole model, equal to what was saved.
                EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(model_text()));
            } else {
                // A refusal replies with the error as a JSON string, for example "\"No output with
                // id nobody\"".
                EXPECT_EQ(reply.body, nlohmann::json(step.error).dump());
                EXPECT_EQ(model_text(), before) << "a refused change writes nothing";
            }
        }
        EXPECT_EQ(model_text(), sequence.file(ids));
        // Listing the cameras returns the same model the file holds.
        EXPECT_EQ(nlohmann::json::parse(program_.invoke("get_virtual_cameras").body),
                  nlohmann::json::parse(model_text()));
        // Every scene added runs its camera; a removed one is gone.
        for (const auto& line : program_.log_lines("app_lib"))
            EXPECT_EQ(line.find("creation failed"), std::string::npos) << line;
    }
    // No command removed the first sequence's scenes from the program, so their cameras are
    // expected to still be up after the later sequences.
    EXPECT_TRUE(wait_for_node(friendly("  Side cam ")));
    EXPECT_TRUE(wait_for_node(friendly("Top")));
}

TEST_F(SceneProgramTest, AFailedCreationLeavesTheFileAsItWasAndTellsTheLogList) {
    // The odd spacing would not survive a rewrite, so the byte comparison below shows whether the
    // file was written.
    const std::string mine = R"({"inputs":[],   "outputs":[]})";
    write_file(model_file(), mine);
    // A copy of the program beside a media source of another version.
    const auto bin = home_.root() / "bin";
    std::filesystem::create_directories(bin);
    // The copied program runs next to a script standing in for its media source.
    std::filesystem::copy_file(ODB_PROGRAM_PATH, bin / "orvanta-desk-bridge");
    // The script prints a version line unlike the program's own and exits, which is the mismatch
    // the add must report.
    write_file(bin / "orvanta-vcam-source", "#!/bin/sh\necho orvanta-vcam-source 0.0.0-other\n");
    std::filesystem::permissions(bin / "orvanta-vcam-source", std::filesystem::perms::owner_all);
    // sh gives "$0" the copy's path. shift drops the first argument after it, and exec replaces
    // the shell with the copy and the remaining arguments, so the process started is the copy
    // itself.
    program_.run_under({"sh", "-c", "shift; exec \"$0\" \"$@\"", (bin / "orvanta-desk-bridge").string()});
    start();
    // The log list before the add, to show that the message is appended after these entries.
    auto before = logs();
    auto reply = program_.invoke("add_camera_input", R"({"name":"Desk"})");
    EXPECT_EQ(reply.status, 400);
    // Only the beginning of the message is fixed; what follows "mismatch: " is not checked.
    const std::string prefix = "Virtual camera device creation failed for 'Desk': Media source version mismatch: ";
    auto message = nlohmann::json::parse(reply.body).get<std::string>();
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_EQ(read_file(model_file()), mine);
    auto after = logs();
    auto found = std::find(after.begin(), after.end(), message);
    ASSERT_NE(found, after.end());
    // A position at or after the old list's length means the message was added after everything
    // listed before.
    EXPECT_GE(static_cast<std::size_t>(found - after.begin()), before.size()) << "appended, after what was there";
    // Logged exactly once, though it is both the reply and a Logs-page entry.
    EXPECT_EQ(program_.count_log("app_lib", message), 1u);
}

TEST_F(SceneProgramTest, AFileThatDoesNotLoadIsSetAsideBeforeAnAddReplacesIt) {
    // The string value of fps is what keeps this file from loading.
    const std::string mine = R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "fps": "sixty"}]})";
    write_file(model_file(), mine);
    start();
    // A file that does not load is served as an empty model, in compact form.
    EXPECT_EQ(program_.invoke("get_virtual_cameras").body, R"({"inputs":[],"outputs":[]})");
    auto id = add_scene(R"({"name":"Desk"})");
    // The add writes only the new scene; the scene from the unloadable file is not carried over.
    EXPECT_EQ(model_text(), file_text({input_record(id, "Desk")}, {output_record(id, "Desk", guid(id))}));
    std::vector<std::string> aside;
    // The old text is kept in a sibling file whose name starts with the .invalid- prefix. Exactly
    // one such file must exist, and it must hold mine unchanged.
    for (const auto& entry : std::filesystem::directory_iterator(app_data()))
        if (entry.path().filename().string().starts_with("virtual_cameras.json.invalid-"))
            aside.push_back(read_file(entry.path()));
    EXPECT_EQ(aside, std::vector<std::string>{mine});
}

TEST_F(SceneProgramTest, AFailedSaveIsTheReplyWithItsReasonAndARefusedAddMakesNoCamera) {
    start();
    auto id = add_scene(R"({"name":"Desk"})");
    auto saved = model_text();
    // The probe succeeded, so saves would not be refused here. The folder is restored before
    // skipping.
    if (!make_unwritable(app_data())) {
        make_writable(app_data());
        GTEST_SKIP() << "the app-data folder cannot be made unwritable here";
    }
    // The reply says why after the save's own message.
    const std::string refused = "Failed to save virtual cameras: Failed to write virtual_cameras.json: ";
    // All four scene commands must be refused with a JSON-string reply that starts with the
    // prefix. The reason after the prefix ends in a closing parenthesis inside the string.
    for (const auto& [command, arguments] : std::vector<std::pair<std::string, std::string>>{
             {"rename_scene", R"({"id":")" + id + R"(","name":"Main"})"},
             {"update_virtual_camera_layers", R"({"id":")" + id + R"(","layers":[]})"},
             {"add_camera_input", R"({"name":"Side"})"},
             {"remove_virtual_camera", R"({"id":")" + id + R"("})"}}) {
        SCOPED_TRACE(command);
        auto body = program_.invoke(command, arguments).body;
        EXPECT_TRUE(body.starts_with("\"" + refused) && body.ends_with(")\"")) << body;
    }
    make_writable(app_data());
    // After four refusals the file holds the text from before the folder was locked.
    EXPECT_EQ(model_text(), saved);
    // The refused add made no camera; the removed scene's is gone already.
    EXPECT_EQ(program_.count_log("app_lib", "Created virtual camera 'Orvanta - Side' (1920x1080@30)"), 0u);
    // Waits until neither description is listed: Side's camera was never made, and Desk's has
    // ended.
    EXPECT_TRUE(testing::wait_until([&] { return !described(friendly("Side")) && !described(friendly("Desk")); },
                                    kLimit));
}

TEST_F(SceneProgramTest, AChangeTheReaderWouldRefuseIsRefusedAndNoSceneIsLost) {
    start();
    auto desk = add_scene(R"({"name":"Desk"})");
    (void)add_scene(R"({"name":"Side"})");
    const auto saved = model_text();
    // The text alone is 4,500,000 bytes, more than 4 MiB (4,194,304 bytes). The saved file would
    // therefore exceed its reader's bound whatever else it holds.
    const std::string layers = R"([{"type":"text","text":")" + std::string(4'500'000, 'a') + R"("}])";
    // The size refusal comes before anything is written, and its reason names the 4 MiB bound.
    EXPECT_EQ(program_.invoke("update_virtual_camera_layers", R"({"id":")" + desk + R"(","layers":)" + layers + "}").body,
              R"("Failed to save virtual cameras: Failed to write virtual_cameras.json: the file would be larger than )"
              R"(the 4 MiB its reader takes")");
    EXPECT_EQ(model_text(), saved);
    // The next change keeps every scene: nothing was set aside.
    (void)add_scene(R"({"name":"Third"})");
    // Desk, Side and Third: the refused update lost no scene.
    EXPECT_EQ(nlohmann::json::parse(model_text())["outputs"].size(), 3u);
    // No file set aside: the refused change did not make the next load fail.
    for (const auto& entry : std::filesystem::directory_iterator(app_data()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("virtual_cameras.json.invalid-")) << entry.path();
}

TEST_F(SceneProgramTest, TheStartRestoresEverySavedSceneAndLeavesTheFileAlone) {
    // Two disabled outputs with null source_guid. Beta has no input record, yet it is still
    // expected to be restored.
    const std::string mine = file_text(
        {input_record("a", "Alpha")},
        {output_record("a", "Alpha", nullptr, ordered_json::array(), 64, 48, false),
         output_record("b", "Beta", nullptr, ordered_json::array(), 32, 24, false)});
    write_file(model_file(), mine);
    start();
    EXPECT_TRUE(logged("Restored virtual camera 'Orvanta - Alpha' on startup"));
    EXPECT_TRUE(logged("Restored virtual camera 'Orvanta - Beta' on startup"));
    auto alpha = wait_for_node(friendly("Alpha"));
    auto beta = wait_for_node(friendly("Beta"));
    ASSERT_TRUE(alpha && beta);
    EXPECT_EQ(alpha->property("node.description"), "Orvanta - Alpha");
    // The restore reads the file and writes nothing back.
    EXPECT_EQ(read_file(model_file()), mine);
    // The configuration was read once by setup and once for the placeholders.
    EXPECT_EQ(program_.count_log("app_lib::config", "config.toml not found, using default configuration"), 2u)
        << program_.output();
}

TEST_F(SceneProgramTest, AFrameFileShortenedWhileFramesFlowEndsNeitherTheProgramNorItsCamera) {
    constexpr std::uint32_t kWidth = 64, kHeight = 48;
    // A single 64x48 scene, so frames and the frame file stay small.
    write_file(model_file(), file_text({input_record("s1", "Stage")},
                                       {output_record("s1", "Stage", nullptr, ordered_json::array(), kWidth, kHeight)}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - Stage' on startup"));
    auto node = wait_for_node(friendly("Stage"));
    ASSERT_TRUE(node);
    // The reader subscribes to the node before any frame is sent.
    testing::PipeWireFrameReader reader(daemon_.remote(), node->id);
    const auto frame_file = frame_file_of(home_.runtime_dir(), "s1");
    // The restore created the frame file before the first frame arrived.
    ASSERT_TRUE(std::filesystem::exists(frame_file));
    auto first = encode_jpeg(random_rgba(kWidth, kHeight, 1), kWidth, kHeight);
    // A first picture seen by the reader shows the path works before the file is damaged.
    ASSERT_TRUE(send_until_seen(reader, frame_arguments("s1", first), nv12_of_jpeg(first, kWidth, kHeight)));

    // Another process of the user shortens it to nothing and to half while
    // frames go on arriving.
    const auto full = std::filesystem::file_size(frame_file);
    for (int round = 0; round < 60; ++round) {
        auto frame = encode_jpeg(random_rgba(kWidth, kHeight, 10 + round % 4), kWidth, kHeight);
        // Every send is still accepted with "null" while the file is cut.
        EXPECT_EQ(program_.invoke("send_virtual_frame", frame_arguments("s1", frame)).body, "null");
        std::filesystem::resize_file(frame_file, round % 2 == 0 ? 0 : full / 2);
    }
    // The program survived 60 cuts.
    EXPECT_TRUE(program_.process().running()) << program_.output();
    auto again = encode_jpeg(random_rgba(kWidth, kHeight, 2), kWidth, kHeight);
    // A new picture reaches the reader after the damage, so the frame file was made anew.
    EXPECT_TRUE(send_until_seen(reader, frame_arguments("s1", again), nv12_of_jpeg(again, kWidth, kHeight)));
    EXPECT_TRUE(program_.process().running());
    // At least one cut was noticed and logged.
    EXPECT_GT(program_.count_log("app_lib::virtual_camera::win_vcam",
                                 "Frame file '" + frame_file.string() +
                                     "' was shortened, removed or replaced by another process; making it anew"),
              0u);
}

TEST_F(SceneProgramTest, AFifoWhereAFrameFileBelongsHoldsNothingBackAndIsMadeAnew) {
    constexpr std::uint32_t kWidth = 64, kHeight = 48;
    const auto frame_file = frame_file_of(home_.runtime_dir(), "s1");
    std::filesystem::create_directories(frame_file.parent_path());
    // A FIFO with mode 0600 sits at the frame file's path before the start. Opening a FIFO for
    // reading blocks until a writer appears, which is what the timing checks below would catch.
    ASSERT_EQ(::mkfifo(frame_file.c_str(), 0600), 0);
    write_file(model_file(), file_text({input_record("s1", "Stage")},
                                       {output_record("s1", "Stage", nullptr, ordered_json::array(), kWidth, kHeight)}));
    // Timed from before the start, so the whole restore must finish in under 15 s.
    const auto started = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - Stage' on startup"));
    auto node = wait_for_node(friendly("Stage"));
    ASSERT_TRUE(node);
    // Nothing waited on the FIFO (a start timing out takes 15 s).
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam", "Media source start timed out for 'Orvanta - Stage' (15s)"), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // Replaced exactly once, and logged with the full path.
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                 "Frame file '" + frame_file.string() + "' is not a regular file; making it anew"),
              1u)
        << program_.output();
    // symlink_status does not follow links, so only a plain regular file passes.
    EXPECT_EQ(std::filesystem::symlink_status(frame_file).type(), std::filesystem::file_type::regular);
    testing::PipeWireFrameReader reader(daemon_.remote(), node->id);
    auto frame = encode_jpeg(random_rgba(kWidth, kHeight, 3), kWidth, kHeight);
    EXPECT_TRUE(send_until_seen(reader, frame_arguments("s1", frame), nv12_of_jpeg(frame, kWidth, kHeight)));
}

// A line of the program's /proc status (VmHWM, voluntary_ctxt_switches),
// as its number; -1 when it is not there.
long status_number(const std::filesystem::path& status_file, const std::string& key) {
    // Matches the key followed by a colon. stol skips the blanks after it and stops at the first
    // non-digit, so "VmHWM:   1234 kB" gives 1234. A missing file or key gives -1.
    std::ifstream status(status_file);
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Three idle 64x48 cameras. Their frame threads must sleep until a frame arrives.
TEST_F(SceneProgramTest, IdleCamerasWakeNothing) {
    write_file(model_file(),
               file_text({input_record("a", "Alpha"), input_record("b", "Beta"), input_record("c", "Gamma")},
                         {output_record("a", "Alpha", nullptr, ordered_json::array(), 64, 48),
                          output_record("b", "Beta", nullptr, ordered_json::array(), 64, 48),
                          output_record("c", "Gamma", nullptr, ordered_json::array(), 64, 48)}));
    start();
    for (const std::string name : {"Alpha", "Beta", "Gamma"})
        ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - " + name + "' on startup"));
    // Each thread of the program appears as an entry under /proc/<pid>/task.
    const auto tasks = std::filesystem::path("/proc") / std::to_string(program_.process().pid()) / "task";
    // Threads are matched by their comm name. /proc writes it with a trailing newline, which the
    // comparison includes.
    auto frame_threads = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& task : std::filesystem::directory_iterator(tasks))
            if (read_file(task.path() / "comm") == "vcam-frame-proc\n")
                found.push_back(task.path());
        return found;
    };
    // One frame thread per camera, so the wait is for exactly three.
    ASSERT_TRUE(testing::wait_until([&] { return frame_threads().size() == 3; }, kLimit));
    // Voluntary context switches, summed over the frame threads. Each time a thread blocks and is
    // woken adds one.
    auto wakeups = [&] {
        long sum = 0;
        for (const auto& task : frame_threads())
            sum += status_number(task / "status", "voluntary_ctxt_switches");
        return sum;
    };
    const auto before = wakeups();
    std::this_thread::sleep_for(500ms);
    // At most 3 switches for all three threads in 500 ms. A thread woken by a 100 ms timer would
    // alone add about 5.
    EXPECT_LE(wakeups() - before, 3) << "idle frame threads woke up";
}

TEST_F(SceneProgramTest, APictureClaimingMoreThanTheCameraCostsNoMemoryAndARawLookalikeIsShown) {
    constexpr std::uint32_t kWidth = 64, kHeight = 48;
    write_file(model_file(), file_text({input_record("s1", "Stage")},
                                       {output_record("s1", "Stage", nullptr, ordered_json::array(), kWidth, kHeight)}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - Stage' on startup"));
    auto node = wait_for_node(friendly("Stage"));
    ASSERT_TRUE(node);
    testing::PipeWireFrameReader reader(daemon_.remote(), node->id);

    // A few hundred bytes of JPEG whose frame header claims 16384 x 16384.
    auto claiming = encode_jpeg(random_rgba(8, 8, 1), 8, 8);
    // The scan starts after the two start-of-image bytes and looks for FF C0, the baseline
    // start-of-frame marker. The bound i + 9 < size keeps every byte written in range.
    for (std::size_t i = 2; i + 9 < claiming.size(); ++i)
        if (claiming[i] == 0xFF && claiming[i + 1] == 0xC0) {
            // After the marker come 2 length bytes and 1 precision byte, so offsets 5-6 hold the
            // height and 7-8 the width, big-endian. 0x40 0x00 is 16384 for both.
            claiming[i + 5] = claiming[i + 7] = 0x40;
            claiming[i + 6] = claiming[i + 8] = 0x00;
            break;
        }
    ASSERT_LT(claiming.size(), 1000u);
    const auto status = std::filesystem::path("/proc") / std::to_string(program_.process().pid()) / "status";
    // VmHWM is the process's peak resident memory in kB.
    const long peak_before = status_number(status, "VmHWM");
    // Four sends, each accepted with "null" even though the decode will fail.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(program_.invoke("send_virtual_frame", frame_arguments("s1", claiming)).body, "null");
    // The decode refuses the claimed size by comparing it with the camera's 64x48 before any
    // decoding.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return program_.count_log("app_lib::virtual_camera::win_vcam",
                                      "frame processor: decode failed: image of 16384x16384 pixels is larger than "
                                      "the camera's 64x48") > 0;
        },
        kLimit))
        << program_.output();
    // The peak rose by less than 256 * 1024 kB, that is 256 MiB. A 16384x16384 RGBA buffer would
    // need 16384 * 16384 * 4 bytes, 1 GiB.
    EXPECT_LT(status_number(status, "VmHWM") - peak_before, 256 * 1024) << "kB more at the peak";

    // Raw pixels of the camera's size that begin as a JPEG does.
    auto lookalike = random_rgba(kWidth, kHeight, 2);
    lookalike[0] = 0xFF;
    lookalike[1] = 0xD8;
    lookalike[2] = 0xFF;
    EXPECT_TRUE(send_until_seen(reader, frame_arguments("s1", lookalike), testing::nv12_of(lookalike, kWidth, kHeight)));
}

TEST_F(SceneProgramTest, FramesSentThroughTheBridgeReachAPipeWireConsumer) {
    constexpr std::uint32_t kWidth = 64, kHeight = 48;
    // A solid picture of the camera's size: FFmpeg gives back its pixels.
    const auto own = home_.root() / "own.png";
    // Red and alpha are 255 in every pixel; green and blue stay 0.
    std::vector<std::uint8_t> red(4ull * kWidth * kHeight);
    for (std::size_t i = 0; i < red.size(); i += 4)
        red[i] = red[i + 3] = 255;
    ASSERT_TRUE(testing::write_png(own, red, kWidth, kHeight));
    // The scene's own placeholder_image is this PNG.
    write_file(model_file(), file_text({input_record("s1", "Stage")},
                                       {output_record("s1", "Stage", nullptr, ordered_json::array(), kWidth, kHeight,
                                                      true, own.string())}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - Stage' on startup"));
    auto node = wait_for_node(friendly("Stage"));
    ASSERT_TRUE(node);
    testing::PipeWireFrameReader reader(daemon_.remote(), node->id);

    // Registered at the start: the fast road, no registration line.
    auto first = encode_jpeg(random_rgba(kWidth, kHeight, 1), kWidth, kHeight);
    auto first_nv12 = nv12_of_jpeg(first, kWidth, kHeight);
    EXPECT_TRUE(send_until_seen(reader, frame_arguments("s1", first), first_nv12));
    // The slot registered at the restore, so the send logged no registration.
    EXPECT_EQ(program_.count_log("app_lib", "send_virtual_frame: registering frame slot for 's1'"), 0u);

    // The stop shows the scene's own placeholder, rendered by FFmpeg.
    EXPECT_EQ(program_.invoke("stop_virtual_output", R"({"outputId":"s1"})").body, "null");
    EXPECT_TRUE(logged("stop_virtual_output: writing placeholder for 'Stage'"));
    const auto red_nv12 = testing::nv12_of(red, kWidth, kHeight);
    EXPECT_TRUE(reader.wait_for_frame([&](const auto& frame) { return frame == red_nv12; }, kLimit));

    // After a stop the next frame registers the slot again.
    auto second = encode_jpeg(random_rgba(kWidth, kHeight, 2), kWidth, kHeight);
    auto second_nv12 = nv12_of_jpeg(second, kWidth, kHeight);
    EXPECT_TRUE(send_until_seen(reader, frame_arguments("s1", second), second_nv12));
    EXPECT_EQ(program_.count_log("app_lib", "send_virtual_frame: registering frame slot for 's1'"), 1u);

    // Without any placeholder file the stop writes the green frame.
    std::filesystem::remove(own);
    std::filesystem::remove(app_data() / "placeholder.png");
    EXPECT_EQ(program_.invoke("stop_virtual_output", R"({"outputId":"s1"})").body, "null");
    EXPECT_TRUE(logged("stop_virtual_output: no placeholder image for 'Stage'"));
    EXPECT_TRUE(reader.wait_for_frame(
        [&](const auto& frame) {
            // Checks the size and three bytes only: the first luma byte and the first chroma pair,
            // which starts right after the width * height luma plane (offset 3072 for 64x48).
            return frame.size() == nv12_size(kWidth, kHeight) && frame[0] == 145 &&
                   frame[kWidth * kHeight] == 0x36 && frame[kWidth * kHeight + 1] == 0x22;
        },
        kLimit));

    // A frame for a scene without a camera is dropped with a warning.
    EXPECT_EQ(program_.invoke("send_virtual_frame", frame_arguments("ghost", first)).body, "null");
    EXPECT_TRUE(logged(R"(send_virtual_frame: no device found for 'ghost' (devices: ["s1"]))"));
    // A stop for an unknown output also replies null.
    EXPECT_EQ(program_.invoke("stop_virtual_output", R"({"outputId":"ghost"})").body, "null");

    // A picture sent as text is the shell's argument error.
    EXPECT_EQ(program_.invoke("send_virtual_frame", R"({"outputId":"s1","frameData":"AQI=","width":1,"height":1})")
                  .body,
              nlohmann::json("invalid args `frameData` for command `send_virtual_frame`: invalid type: string "
                             "\"AQI=\", expected a sequence")
                  .dump());
}

}  // namespace
}  // namespace odb::vcam

namespace odb::vcam {
namespace {

TEST_F(SceneProgramTest, FramesKeepFlowingWhileAStopWaitsForFFmpegUnderTheDevicesLock) {
    constexpr std::uint32_t kWidth = 32, kHeight = 24;
    // An FFmpeg that waits while the gate file exists, first on the PATH.
    const auto bin = home_.root() / "slow-bin";
    const auto gate = home_.root() / "gate";
    std::filesystem::create_directories(bin);
    write_file(bin / "ffmpeg", "#!/bin/sh\nwhile [ -e '" + gate.string() +
                                   "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"\n");
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    home_.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    // Two 32x24 outputs and no inputs: "a" is stopped while "b" keeps taking frames.
    write_file(model_file(),
               file_text({}, {output_record("a", "Slow", nullptr, ordered_json::array(), kWidth, kHeight),
                              output_record("b", "Live", nullptr, ordered_json::array(), kWidth, kHeight)}));
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - Live' on startup"));
    auto node = wait_for_node(friendly("Live"));
    ASSERT_TRUE(node);
    testing::PipeWireFrameReader reader(daemon_.remote(), node->id);

    write_file(gate, "");
    // invoke waits for the reply, so the stop runs in its own thread while the test goes on.
    std::thread stopping([&] { (void)program_.invoke("stop_virtual_output", R"({"outputId":"a"})"); });
    // The stop holds the devices lock while its FFmpeg waits at the gate.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            auto running = testing::run_and_capture({"pgrep", "-f", bin.string() + "/ffmpeg"});
            return running && !running->empty();
        },
        kLimit));
    auto picture = encode_jpeg(random_rgba(kWidth, kHeight, 3), kWidth, kHeight);
    auto expected = nv12_of_jpeg(picture, kWidth, kHeight);
    // A frame for the other camera gets through while the stop is waiting.
    EXPECT_TRUE(send_until_seen(reader, frame_arguments("b", picture), expected));
    EXPECT_EQ(program_.count_log("app_lib", "stop_virtual_output: writing placeholder for 'Slow'"), 0u)
        << "the frame went through while the stop was still rendering";
    std::filesystem::remove(gate);
    stopping.join();
    EXPECT_TRUE(logged("stop_virtual_output: writing placeholder for 'Slow'"));
}

}  // namespace
}  // namespace odb::vcam

namespace odb::vcam {
namespace {

// The camera files in the private folder (frame-*.bin, camera-*.pid, camera-*.log).
std::set<std::string> camera_files(const std::filesystem::path& folder) {
    // The error_code form turns a missing folder into an empty set.
    std::set<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
        auto name = entry.path().filename().string();
        if (name.starts_with("frame-") || name.starts_with("camera-"))
            names.insert(name);
    }
    return names;
}

// Names separated by spaces, with one after the last, for failure messages only.
std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += name + " ";
    return text;
}

// Three names per id. For example, id "a" gives frame-K.bin, camera-K.pid and camera-K.log, with K
// = camera_key("a").
std::set<std::string> files_of(const std::vector<std::string>& ids) {
    std::set<std::string> names;
    for (const auto& id : ids)
        for (const auto& name : {"frame-" + camera_key(id) + ".bin", "camera-" + camera_key(id) + ".pid",
                                 "camera-" + camera_key(id) + ".log"})
            names.insert(name);
    return names;
}

std::optional<pid_t> recorded_pid(const std::filesystem::path& record) {
    // Only the first number of the record is read. A missing file, a non-number or a pid of 0 or
    // below all give nullopt.
    long pid = 0;
    std::ifstream file(record);
    if (!(file >> pid) || pid <= 0)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Adds helpers over the private camera folder, the .pid records and PipeWire node lists.
class SceneCamerasTest : public SceneProgramTest {
protected:
    std::filesystem::path folder() const { return home_.runtime_dir() / "OrvantaVCam"; }
    // A media source of an earlier run for a camera of this key, listed.
    std::optional<pid_t> start_left_camera(const std::string& key, const std::string& description = "Orvanta - Left") {
        // Starts the media source directly, as a process of its own session, with a 32x24 frame
        // and a node name made from the key.
        std::filesystem::create_directories(folder());
        // The folder is left with owner read, write and search only.
        std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
        auto started = platform::start_in_own_session(
            ODB_MEDIA_SOURCE_PATH,
            {"--frame-file", (folder() / ("frame-" + key + ".bin")).string(), "--name", description,
             "--node-name", "orvanta-vcam." + key, "--width", "32", "--height", "24", "--ready-record",
             (folder() / ("camera-" + key + ".pid")).string()},
            folder() / ("camera-" + key + ".log"));
        // Success needs both a start and a ready record naming exactly the started pid within
        // kLimit.
        if (!started || !testing::wait_until(
                            [&] { return recorded_pid(folder() / ("camera-" + key + ".pid")) == *started; }, kLimit))
            return std::nullopt;
        return *started;
    }
    // Node names with the camera prefix, in the order the listing gives them.
    std::vector<std::string> camera_node_names() {
        std::vector<std::string> names;
        for (const auto& node : testing::list_pipewire_nodes(daemon_.remote()).value_or(std::vector<testing::PipeWireNode>{}))
            if (node.property("node.name").starts_with("orvanta-vcam."))
                names.push_back(node.property("node.name"));
        return names;
    }
    std::optional<pid_t> pid_of(const std::string& id) const {
        return recorded_pid(folder() / ("camera-" + camera_key(id) + ".pid"));
    }
    // Counts rather than finds, since two scenes may share a description; each match adds 1.
    std::size_t described_count(const std::string& friendly_name) {
        std::size_t n = 0;
        for (const auto& node : testing::list_pipewire_nodes(daemon_.remote()).value_or(std::vector<testing::PipeWireNode>{}))
            n += node.property("node.description") == friendly_name;
        return n;
    }
    // 32x24 outputs with null guids and no inputs, to keep frame files small.
    std::string small_scenes(const std::vector<std::pair<std::string, std::string>>& scenes) {
        std::vector<ordered_json> outputs;
        for (const auto& [id, name] : scenes)
            outputs.push_back(output_record(id, name, nullptr, ordered_json::array(), 32, 24));
        return file_text({}, outputs);
    }
};

TEST_F(SceneCamerasTest, AFileWithoutScenesStillSweepsTheCamerasAnEarlierRunLeft) {
    struct Case {
        std::string text;
        bool swept;
    };
    // An empty file and "{}" both count as no scenes, so the camera left over is ended. A file
    // that does not load must leave it running.
    const Case cases[] = {
        {R"({"inputs":[],"outputs":[]})", true},
        {"{}", true},
        // A typo may hide every scene: their cameras stay.
        {R"({"inputs": [], "outputs": [{"id": "left-2", "name": "Left", "fps": "sixty"}]})", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        // Each case has its own key: left-0, left-1 and left-2.
        const std::string key = "left-" + std::to_string(i);
        auto left = start_left_camera(key);
        ASSERT_TRUE(left);
        write_file(model_file(), cases[i].text);
        // The bridge file of the previous start is removed before starting again.
        std::filesystem::remove(program_.bridge_file());
        start();
        // An add waits for the sweep to be over.
        ASSERT_FALSE(add_scene(R"({"name":"Desk"})").empty());
        if (cases[i].swept) {
            // Ended exactly once, with the left camera's own pid in the log line.
            EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                         "Ended the media source of a camera no scene owns (pid " +
                                             std::to_string(*left) + ")"),
                      1u);
            // The process, its node and its .pid record must all be gone.
            EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(*left); }, kLimit));
            EXPECT_TRUE(testing::wait_until([&] { return !testing::find_pipewire_node(daemon_.remote(), "orvanta-vcam." + key); },
                                            kLimit));
            EXPECT_FALSE(std::filesystem::exists(folder() / ("camera-" + key + ".pid")));
        } else {
            // The unloaded file may hide scenes, so the left camera keeps running and its node
            // stays listed.
            EXPECT_TRUE(platform::process_alive(*left));
            EXPECT_TRUE(testing::find_pipewire_node(daemon_.remote(), "orvanta-vcam." + key));
        }
        // Stopped so the next case starts afresh. A camera still running is ended in TearDown
        // through its .pid record.
        program_.process().stop();
    }
}

TEST_F(SceneCamerasTest, AnAddTheFileCannotHoldMakesNoCameraAndSaysWhy) {
    // One scene whose layer fills the file to 100 bytes under its bound: no
    // scene more fits.
    auto layer = [](std::size_t length) {
        // The text length is the only variable, and 'a' needs no JSON escaping, so model(n).size()
        // is model(0).size() + n.
        return ordered_json{{"id", "l1"},
                            {"name", "Note"},
                            {"type", "text"},
                            {"source_id", nullptr},
                            {"visible", true},
                            {"transform",
                             {{"x", 0.0},
                              {"y", 0.0},
                              {"width", 1.0},
                              {"height", 1.0},
                              {"rotation", 0.0},
                              {"opacity", 1.0},
                              {"z_index", 0},
                              {"crop_top", 0.0},
                              {"crop_right", 0.0},
                              {"crop_bottom", 0.0},
                              {"crop_left", 0.0},
                              {"border_radius", 0.0},
                              {"corner_smoothing", 0.0}}},
                            {"color", nullptr},
                            {"image_path", nullptr},
                            {"text", std::string(length, 'a')},
                            {"font_family", nullptr},
                            {"font_size", nullptr},
                            {"text_color", nullptr}};
    };
    auto model = [&](std::size_t length) {
        return file_text({input_record("big", "Big")},
                         {output_record("big", "Big", guid("big"), ordered_json::array({layer(length)}), 32, 24)});
    };
    // 4 << 20 is 4 MiB, 4,194,304 bytes.
    const std::size_t bound = 4u << 20;
    // Chosen so the file is exactly 4,194,204 bytes: 100 below the bound.
    const auto mine = model(bound - 100 - model(0).size());
    ASSERT_EQ(mine.size(), bound - 100);
    write_file(model_file(), mine);
    start();
    ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - Big' on startup"));
    // The program writes the file as the test does: the sizes are its own.
    EXPECT_EQ(program_.invoke("rename_scene", R"({"id":"nobody","name":"X"})").status, 200);
    ASSERT_EQ(model_text(), mine);

    const std::string refused = "Failed to save virtual cameras: Failed to write virtual_cameras.json: the file would "
                                "be larger than the 4 MiB its reader takes";
    // Each add needs an input and an output record, more than 100 bytes, so all three adds are
    // refused with 400 and the size reason.
    for (const auto* name : {"Desk", "Side", "Top"}) {
        auto reply = program_.invoke("add_camera_input", nlohmann::json({{"name", name}}).dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, nlohmann::json(refused).dump());
    }
    // Only the restored scene's node exists.
    EXPECT_EQ(camera_node_names(), std::vector<std::string>{"orvanta-vcam.big"});
    // Only the big scene's three files are in the camera folder: the refused adds left none.
    EXPECT_EQ(camera_files(folder()), files_of({"big"})) << joined(camera_files(folder()));
    EXPECT_EQ(model_text(), mine);
    EXPECT_EQ(program_.count_log("app_lib", "Created virtual camera 'Orvanta - Desk' (1920x1080@30)"), 0u);
}

// A scene the file cannot take makes no camera, whatever refused the save,
// and the reply says why in the system's words.
TEST_F(SceneCamerasTest, AnAddWhoseSaveIsRefusedMakesNoCameraAndSaysWhy) {
    struct Case {
        std::string name;
        std::string reason;
    };
    // Each case pairs a way of refusing saves with the system error text the reply must carry.
    const Case cases[] = {{"full", "No space left on device (os error 28)"},
                          {"read-only", "Read-only file system (os error 30)"}};
    std::string skipped;
    int tried = 0;
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // The start puts the placeholder and the logs in the folder.
        std::optional<testing::SmallDisk> disk;
        if (refusal.name == "full") {
            disk.emplace(app_data(), testing::SmallDisk::Kind::tmpfs, 1u << 20);
            if (!disk->mounted()) {
                skipped += refusal.name + ": " + disk->error() + "; ";
                continue;
            }
        }
        // Each case starts from an empty model and then adds Desk while saves still work.
        write_file(model_file(), R"({"inputs":[],"outputs":[]})");
        std::filesystem::remove(program_.bridge_file());
        start();
        const auto desk = add_scene(R"({"name":"Desk"})");
        ASSERT_FALSE(desk.empty());
        const auto saved = model_text();
        std::optional<testing::ReadOnlyMount> read_only;
        if (disk) {
            disk->fill();
        } else if (read_only.emplace(app_data()); !read_only->mounted()) {
            skipped += refusal.name + ": " + read_only->error() + "; ";
            program_.process().stop();
            continue;
        }
        ++tried;
        // Exactly one media source runs below the home: Desk's.
        const auto running = testing::media_sources_below(home_.root());
        ASSERT_EQ(running.size(), 1u);

        auto reply = program_.invoke("add_camera_input", R"({"name":"Side"})");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, nlohmann::json("Failed to save virtual cameras: Failed to write virtual_cameras.json: " +
                                             refusal.reason)
                                  .dump());
        // The refused add started no media source.
        EXPECT_EQ(testing::media_sources_below(home_.root()), running) << "no media source of the refused scene runs";
        // Waits until Desk's node is the only camera node.
        EXPECT_TRUE(testing::wait_until([&] { return camera_node_names() == std::vector<std::string>{guid(desk)}; },
                                        kLimit))
            << joined([&] {
                   auto names = camera_node_names();
                   return std::set<std::string>(names.begin(), names.end());
               }());
        // Only Desk's three files are in the camera folder.
        EXPECT_EQ(camera_files(folder()), files_of({desk})) << joined(camera_files(folder()));
        EXPECT_EQ(program_.count_log("app_lib", "Created virtual camera 'Orvanta - Side' (1920x1080@30)"), 0u);
        // Every scene command's refusal says why.
        for (const auto& [command, arguments] : std::vector<std::pair<std::string, std::string>>{
                 {"rename_scene", R"({"id":")" + desk + R"(","name":"Main"})"},
                 {"update_virtual_camera_layers", R"({"id":")" + desk + R"(","layers":[]})"}}) {
            SCOPED_TRACE(command);
            // Rename and layer updates are refused with the same reason.
            EXPECT_EQ(program_.invoke(command, arguments).body,
                      nlohmann::json("Failed to save virtual cameras: Failed to write virtual_cameras.json: " +
                                     refusal.reason)
                          .dump());
        }
        EXPECT_EQ(model_text(), saved);
        // Stopped before the iteration ends, so the program has ended before the mount and the
        // small disk are destroyed.
        program_.process().stop();
    }
    // Skips when neither refusal could be set up, and records the cases not tried when only some
    // were.
    if (tried == 0)
        GTEST_SKIP() << "the app-data folder could not be made to refuse saves here: " << skipped;
    if (!skipped.empty())
        RecordProperty("not_tried", skipped);
}

// A picture with some shape (a JPEG of it is small, unlike noise).
std::vector<std::uint8_t> gradient_rgba(std::uint32_t width, std::uint32_t height, std::uint8_t blue) {
    // Red follows x and green follows y, with blue fixed and full alpha. Example: x = 160 of 320
    // gives 160 * 255 / 320 = 127.
    std::vector<std::uint8_t> rgba(4ull * width * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* pixel = &rgba[4ull * (y * width + x)];
            pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
            pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
            pixel[2] = blue;
            pixel[3] = 255;
        }
    return rgba;
}

TEST_F(SceneCamerasTest, ACameraWhoseFrameFileDidNotFitShowsPicturesOnceThereIsRoom) {
    using Disk = testing::SmallDisk;
    constexpr std::uint32_t kWidth = 320, kHeight = 240;
    std::vector<ordered_json> outputs;
    // Scenes a, b and c named A, B and C, each 320x240.
    for (const auto* id : {"a", "b", "c"})
        outputs.push_back(output_record(id, std::string(1, static_cast<char>(std::toupper(*id))), nullptr,
                                        ordered_json::array(), kWidth, kHeight));
    std::string skipped;
    int tried = 0;
    for (auto kind : {Disk::Kind::tmpfs, Disk::Kind::ext4}) {
        SCOPED_TRACE(Disk::name(kind));
        // Large enough for three frame files on either (ext4 keeps much for itself).
        Disk disk(folder(), kind, 4u << 20);
        if (!disk.mounted()) {
            skipped += std::string(Disk::name(kind)) + ": " + disk.error() + "; ";
            continue;
        }
        ++tried;
        // Two frame files of 320x240 (340 KiB each, with room for each
        // camera's record and log) fit beside the filler; a third does not.
        disk.fill(2 * frame_file_size(kWidth, kHeight) + 64 * 1024);
        write_file(model_file(), file_text({}, outputs));
        std::filesystem::remove(program_.bridge_file());
        start();
        // C's restore is logged even though its frame file could not be made.
        ASSERT_TRUE(logged("Restored virtual camera 'Orvanta - C' on startup"));
        // Exactly one fallocate failure: only one camera did not fit.
        ASSERT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                     "Failed to create shared memory: posix_fallocate: No space left on device (os error 28)"),
                  1u)
            << program_.output();
        // Nothing of the file that did not fit is left to hold its space.
        const auto c_file = frame_file_of(home_.runtime_dir(), "c");
        // symlink_status also catches a dangling link, so neither a file nor a link is left at C's
        // path.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c_file)));
        auto a_node = wait_for_node(friendly("A"));
        auto node = wait_for_node(friendly("C"));
        ASSERT_TRUE(a_node && node);
        // The cameras that fitted go on.
        testing::PipeWireFrameReader a_reader(daemon_.remote(), a_node->id);
        auto a_picture = encode_jpeg(gradient_rgba(kWidth, kHeight, 50), kWidth, kHeight);
        // A, which fitted, still shows pictures.
        EXPECT_TRUE(send_until_seen(a_reader, frame_arguments("a", a_picture), nv12_of_jpeg(a_picture, kWidth, kHeight)));
        // Frames for A do not create C's file.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c_file)));

        testing::PipeWireFrameReader reader(daemon_.remote(), node->id);
        // Removing the filler frees the space, so a later send to C can make its file.
        std::filesystem::remove(disk.filler());
        auto picture = encode_jpeg(gradient_rgba(kWidth, kHeight, 200), kWidth, kHeight);
        EXPECT_TRUE(send_until_seen(reader, frame_arguments("c", picture), nv12_of_jpeg(picture, kWidth, kHeight)))
            << program_.output();
        // The new file has the full frame-file size.
        EXPECT_EQ(std::filesystem::file_size(c_file), frame_file_size(kWidth, kHeight));
        // Their records go with the disk: the cameras end before it does.
        program_.process().stop();
        for (const auto& name : camera_files(folder()))
            if (name.ends_with(".pid"))
                if (auto pid = recorded_pid(folder() / name))
                    testing::end_media_source(*pid);
    }
    if (tried == 0)
        GTEST_SKIP() << "no small file system could be mounted for the cameras' folder: " << skipped;
    if (!skipped.empty())
        RecordProperty("not_tried_on", skipped);
}

// The program started again in pid, user and mount namespaces of its own
// sees no process of the earlier run's: the media source it left still
// holds its camera (a lock on the frame file it reads), so no second one
// is started for the scene.
TEST_F(SceneCamerasTest, ARunInAPidNamespaceOfItsOwnStartsNoSecondMediaSourceForACamera) {
    write_file(model_file(), small_scenes({{"k", "Hidden"}}));
    start();
    // The first run restores the scene, with its media source recording its pid.
    ASSERT_TRUE(wait_for_node("Orvanta - Hidden"));
    // The media source outlives the program, so pid_of still reads it after the stop.
    program_.process().stop();
    const auto left = pid_of("k");
    ASSERT_TRUE(left && platform::process_alive(*left));
    // A camera of a scene dropped from the file, running out of sight too,
    // with its frame file.
    write_file(folder() / "frame-gone-scene.bin", "pictures");
    const auto gone = start_left_camera("gone-scene");
    ASSERT_TRUE(gone);
    // Waits until a media source holds the frame file.
    ASSERT_TRUE(testing::wait_until([&] { return frame_file_held(folder() / "frame-gone-scene.bin"); }, kLimit));

    // New user, pid and mount namespaces, with the current user mapped to root and a fresh /proc
    // mount, so the program sees only processes inside its namespace.
    program_.run_under({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--mount-proc"});
    std::filesystem::remove(program_.bridge_file());
    start();
    // Logged exactly once for the hidden scene.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return program_.count_log("app_lib::virtual_camera::win_vcam",
                                      "Could not tell whether a media source of 'Orvanta - Hidden' already runs; "
                                      "none is started beside it") == 1;
        },
        kLimit))
        << program_.output();
    // Still one node for the scene: no second one was started.
    EXPECT_EQ(described_count("Orvanta - Hidden"), 1u) << "one camera for the scene";
    auto running = testing::media_sources_below(home_.root());
    std::ranges::sort(running);
    // Exactly the two earlier media sources run below the home.
    auto expected = std::vector<pid_t>{*left, *gone};
    std::ranges::sort(expected);
    EXPECT_EQ(running, expected);
    EXPECT_TRUE(platform::process_alive(*left));
    // The sweep keeps the files of the camera it cannot see.
    EXPECT_TRUE(std::filesystem::exists(folder() / "frame-gone-scene.bin"));
    // The sweep logged no removal of gone-scene's files.
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                 "Removed the files of a camera no scene owns: gone-scene"),
              0u);
    // Why the camera is down is on the Logs page.
    const std::string down = "Could not restore virtual camera 'Hidden' on startup: the camera could not be started "
                             "yet (it is tried again every 60s): its frame file is held by a media source this run "
                             "cannot see";
    // The reason is on the Logs page exactly once.
    EXPECT_TRUE(testing::wait_until([&] { return std::ranges::count(logs(), down) == 1; }, kLimit))
        << nlohmann::json(logs()).dump();
    // A removal that cannot end the camera says so, where the user looks.
    auto reply = program_.invoke("remove_virtual_camera", R"({"id":"k"})");
    const std::string why =
        "Virtual camera removal failed for 'Hidden': its frame file is held by a media source this run cannot see";
    EXPECT_EQ(reply.status, 400);
    // Parsing with exceptions off makes a non-JSON body compare unequal instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), why);
    const auto page = logs();
    EXPECT_NE(std::ranges::find(page, why), page.end());

    // No removal was logged, and the hidden source still runs.
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam", "Removed virtual camera from system"), 0u);
    EXPECT_TRUE(platform::process_alive(*left));
    program_.process().stop();
    // An empty command clears run_under, so later starts run the program directly. The hidden
    // gone-scene source is ended here.
    program_.run_under({});
    testing::end_media_source(*gone);
}

TEST_F(SceneCamerasTest, EachSceneHasItsOwnCameraByItsIdAndNoOtherIsLeftAfterTheNextStart) {
    // Two scenes with the same name, a and b.
    write_file(model_file(), small_scenes({{"a", "Same"}, {"b", "Same"}}));
    start();
    // Both scenes must be restored: two log lines with one text.
    ASSERT_TRUE(testing::wait_until(
        [&] { return program_.count_log("app_lib", "Restored virtual camera 'Orvanta - Same' on startup") == 2; },
        kLimit));
    // One name, yet the node names differ by scene id, so both are listed.
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - Same") == 2; }, kLimit))
        << "two scenes of one name are two cameras";
    EXPECT_TRUE(testing::find_pipewire_node(daemon_.remote(), "orvanta-vcam.a"));
    EXPECT_TRUE(testing::find_pipewire_node(daemon_.remote(), "orvanta-vcam.b"));
    program_.process().stop();
    // The pids recorded by the first run's media sources.
    const auto a_pid = pid_of("a"), b_pid = pid_of("b");
    ASSERT_TRUE(a_pid && b_pid);

    // A camera an earlier version named by its scene's name.
    const std::string old_key = "orvanta-same-0badf00d";
    auto old = start_left_camera(old_key, "Orvanta - Same");
    ASSERT_TRUE(old);

    // Scene a renamed, scene b dropped from the file.
    write_file(model_file(), small_scenes({{"a", "Renamed"}}));
    std::filesystem::remove(program_.bridge_file());
    start();
    EXPECT_TRUE(logged("Restored virtual camera 'Orvanta - Renamed' on startup"));
    EXPECT_TRUE(wait_for_node(friendly("Renamed")));
    // No node with the old description is left: b's, the old key's and a's old camera.
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - Same") == 0; }, kLimit))
        << "the renamed scene is one camera, and no camera is left of the others";
    EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(*b_pid) && !platform::process_alive(*old); },
                                    kLimit));
    EXPECT_FALSE(platform::process_alive(*a_pid)) << "made anew";
    // Only a's three files remain.
    EXPECT_TRUE(testing::wait_until([&] { return camera_files(folder()) == files_of({"a"}); }, kLimit))
        << joined(camera_files(folder()));

    // Removing the scene leaves nothing behind.
    const auto renamed_pid = pid_of("a");
    ASSERT_TRUE(renamed_pid);
    // The removal replies 200 after its media source has ended and its files are gone.
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":"a"})").status, 200);
    EXPECT_FALSE(platform::process_alive(*renamed_pid));
    EXPECT_EQ(camera_files(folder()), std::set<std::string>{});
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - Renamed") == 0; }, kLimit));
}

TEST_F(SceneCamerasTest, AddedScenesOfOneNameAreTwoCamerasAndRemovingOneLeavesTheOther) {
    start();
    // Adds with the same name get different ids, so each gets its own camera.
    auto first = add_scene(R"({"name":"Desk"})");
    auto second = add_scene(R"({"name":"Desk"})");
    ASSERT_FALSE(first.empty() || second.empty());
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - Desk") == 2; }, kLimit));
    // Removing the first leaves exactly the second's files and node.
    EXPECT_EQ(program_.invoke("remove_virtual_camera", R"({"id":")" + first + R"("})").status, 200);
    EXPECT_EQ(camera_files(folder()), files_of({second}));
    EXPECT_TRUE(testing::wait_until([&] { return described_count("Orvanta - Desk") == 1; }, kLimit));
    EXPECT_TRUE(testing::find_pipewire_node(daemon_.remote(), guid(second)));
}

TEST_F(SceneCamerasTest, ASceneOfAVeryLongNameGetsItsCameraUnderTheNamesBeginning) {
    start();
    std::string name;
    // 100,000 two-byte characters, 200,000 bytes in all.
    while (name.size() < 200'000)
        name += "\xc3\xa9";  // é: a cut must not split it
    auto id = add_scene(nlohmann::json({{"name", name}}).dump());
    ASSERT_FALSE(id.empty()) << program_.output().substr(0, 2000);
    // Looked up once, then again until the node appears.
    auto node = testing::find_pipewire_node(daemon_.remote(), guid(id));
    EXPECT_TRUE(testing::wait_until([&] { return (node = testing::find_pipewire_node(daemon_.remote(), guid(id))).has_value(); }, kLimit));
    ASSERT_TRUE(node);
    const auto description = node->property("node.description");
    // node_description shortens the name; the node must show exactly its result.
    EXPECT_EQ(description, node_description(friendly(name)));
    EXPECT_LE(description.size(), kDescriptionLimit);
    // One byte short of the limit is allowed, for a cut that would otherwise split a two-byte
    // character.
    EXPECT_GE(description.size(), kDescriptionLimit - 1);
    // The description is a prefix of the full name.
    EXPECT_TRUE(friendly(name).starts_with(description));
}

TEST_F(SceneCamerasTest, EverySceneIsListedAgainAfterPipeWireRestartsQuicklyOrLate) {
    write_file(model_file(), small_scenes({{"a", "A"}, {"b", "B"}}));
    start();
    ASSERT_TRUE(wait_for_node(friendly("A")) && wait_for_node(friendly("B")));

    // Back at once: the media sources wait for it.
    ASSERT_TRUE(daemon_.restart()) << daemon_.log();
    EXPECT_TRUE(wait_for_node(friendly("A")) && wait_for_node(friendly("B")));

    // Gone for longer than a media source waits: the program starts them anew.
    std::vector<pid_t> pids;
    for (const auto& name : camera_files(folder()))
        if (name.ends_with(".pid"))
            if (auto pid = recorded_pid(folder() / name))
                pids.push_back(*pid);
    ASSERT_EQ(pids.size(), 2u);
    // With no daemon, both sources give up and exit. The wait allows twice kLimit.
    daemon_.stop();
    ASSERT_TRUE(testing::wait_until(
        [&] { return std::ranges::none_of(pids, [](pid_t pid) { return platform::process_alive(pid); }); },
        2 * kLimit));
    ASSERT_TRUE(daemon_.restart()) << daemon_.log();
    EXPECT_TRUE(wait_for_node(friendly("A")) && wait_for_node(friendly("B"))) << program_.output();
    // A's source was restarted once, as the first of five attempts.
    EXPECT_EQ(program_.count_log("app_lib::virtual_camera::win_vcam",
                                 "Media source for 'Orvanta - A' ended; starting it again in 1s (attempt 1 of 5)"),
              1u);
}

TEST_F(SceneCamerasTest, SceneCommandsDoNotWaitForTheRestoreAndASceneRemovedMeanwhileGetsNoCamera) {
    // b is listed before a.
    write_file(model_file(), small_scenes({{"b", "B"}, {"a", "A"}}));
    // Without a server each creation waits out its starts.
    daemon_.stop();
    start();
    // The restore has begun once camera files appear.
    ASSERT_TRUE(testing::wait_until(
        [&] { return !camera_files(folder()).empty(); }, kLimit));
    // The removal of b replies while the restore still waits for the server.
    auto reply = program_.invoke("remove_virtual_camera", R"({"id":"b"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(program_.count_log("app_lib", "Restored virtual camera 'Orvanta - A' on startup"), 0u)
        << "the removal did not wait for the restore";
    // With the daemon back, only a is restored.
    ASSERT_TRUE(daemon_.restart()) << daemon_.log();
    EXPECT_TRUE(logged("Restored virtual camera 'Orvanta - A' on startup"));
    EXPECT_TRUE(wait_for_node(friendly("A")));
    EXPECT_EQ(program_.count_log("app_lib", "Restored virtual camera 'Orvanta - B' on startup"), 0u);
    // Only a's files remain, and B has no node.
    EXPECT_TRUE(testing::wait_until([&] { return camera_files(folder()) == files_of({"a"}); }, kLimit))
        << joined(camera_files(folder()));
    EXPECT_EQ(described_count("Orvanta - B"), 0u);
}

}  // namespace
}  // namespace odb::vcam
