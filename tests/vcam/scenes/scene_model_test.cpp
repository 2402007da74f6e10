/*
 * Checks the virtual camera scene model kept as virtual_cameras.json in the data folder. It covers
 * the indented file form and the compact reply form, and the defaults and alternative shapes the
 * loader accepts. It checks the files load_virtual_cameras quietly turns into the empty model, and
 * those it logs. load_virtual_cameras_checked is checked to return the same model, plus whether an
 * unread file might hold scenes. Saving is covered for its size bound, for moving a bad file aside
 * before overwriting it, for locked read-modify-write and for its error kinds, as are layer
 * reading and placeholder path resolution.
 */
#include "vcam/scenes/scene_model.h"

#include <sys/stat.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_home.h"
#include "vcam/scenes/placeholder.h"

namespace odb::vcam {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

// The log target the model's messages are recorded under.
constexpr std::string_view kTarget = "app_lib::virtual_camera";

class SceneModelTest : public odb::testing::TempHomeTest {
protected:
    // Creates the data folder up front, so a save has a place to write and a missing file means
    // "no file", not "no folder".
    SceneModelTest() {
        log::set_console_output(false);
        std::filesystem::create_directories(folder());
    }
    std::filesystem::path folder() const { return temp_home_.data_home() / "io.orvanta.deskbridge"; }
    std::filesystem::path file() const { return folder() / "virtual_cameras.json"; }
    // Lists the copies a save has moved aside, which are named virtual_cameras.json.invalid-
    // followed by a suffix.
    std::vector<std::filesystem::path> set_aside() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            if (entry.path().filename().string().starts_with("virtual_cameras.json.invalid-"))
                found.push_back(entry.path());
        return found;
    }
    // Collects the log records of each test, so a test can show that loading stayed silent.
    log::ScopedCapture capture_;
};

// The default size of 1920×1080 matches what the loader fills in when width and height are absent.
VirtualCameraOutput output(std::string id, std::string name, std::uint32_t width = 1920, std::uint32_t height = 1080) {
    VirtualCameraOutput out;
    out.id = std::move(id);
    out.name = std::move(name);
    out.width = width;
    out.height = height;
    return out;
}

// The input and the output share the id "scene-1". An opacity of 1e-7 checks that a small double
// is written in exponent form in both the file and the reply.
VirtualCamerasData one_scene() {
    VirtualCamerasData data;
    data.inputs.push_back({"scene-1", "Desk", VirtualCameraInputType::camera, std::nullopt});
    auto scene = output("scene-1", "Desk");
    Layer layer;
    layer.id = "l1";
    layer.name = "Logo";
    layer.type = LayerType::image;
    layer.image_path = "/pics/logo.png";
    layer.transform.x = 0.5;
    layer.transform.opacity = 1e-7;
    layer.transform.z_index = 2;
    scene.layers.push_back(layer);
    data.outputs.push_back(scene);
    return data;
}

TEST_F(SceneModelTest, MissingFileGivesTheEmptyModelSilently) {
    // No file gives the empty model and no log record. The empty model's reply is two empty
    // arrays.
    EXPECT_EQ(load_virtual_cameras(folder()), VirtualCamerasData{});
    EXPECT_TRUE(capture_->records().empty());
    EXPECT_EQ(cameras_to_json(VirtualCamerasData{}), R"({"inputs":[],"outputs":[]})");
}

TEST_F(SceneModelTest, SavedFileAndReplyForms) {
    auto data = one_scene();
    ASSERT_TRUE(save_virtual_cameras(folder(), data));
    const std::string layer_body =
        "          \"id\": \"l1\",\n"
        "          \"name\": \"Logo\",\n"
        "          \"type\": \"image\",\n"
        "          \"source_id\": null,\n"
        "          \"visible\": true,\n"
        "          \"transform\": {\n"
        "            \"x\": 0.5,\n"
        "            \"y\": 0.0,\n"
        "            \"width\": 1.0,\n"
        "            \"height\": 1.0,\n"
        "            \"rotation\": 0.0,\n"
        "            \"opacity\": 1e-7,\n"
        "            \"z_index\": 2,\n"
        "            \"crop_top\": 0.0,\n"
        "            \"crop_right\": 0.0,\n"
        "            \"crop_bottom\": 0.0,\n"
        "            \"crop_left\": 0.0,\n"
        "            \"border_radius\": 0.0,\n"
        "            \"corner_smoothing\": 0.0\n"
        "          },\n"
        "          \"color\": null,\n"
        "          \"image_path\": \"/pics/logo.png\",\n"
        "          \"text\": null,\n"
        "          \"font_family\": null,\n"
        "          \"font_size\": null,\n"
        "          \"text_color\": null\n";
    // The file is indented two spaces per level, with keys in a fixed order. Every absent optional
    // is written as null, and the defaults fps 30, enabled true, visible true, the unit width and
    // height and the zero crops are written out in full.
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"inputs\": [\n"
              "    {\n"
              "      \"id\": \"scene-1\",\n"
              "      \"name\": \"Desk\",\n"
              "      \"type\": \"camera\",\n"
              "      \"device_id\": null\n"
              "    }\n"
              "  ],\n"
              "  \"outputs\": [\n"
              "    {\n"
              "      \"id\": \"scene-1\",\n"
              "      \"name\": \"Desk\",\n"
              "      \"width\": 1920,\n"
              "      \"height\": 1080,\n"
              "      \"fps\": 30,\n"
              "      \"layers\": [\n"
              "        {\n" +
                  layer_body +
                  "        }\n"
                  "      ],\n"
                  "      \"enabled\": true,\n"
                  "      \"source_guid\": null,\n"
                  "      \"placeholder_image\": null\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    // Loading the saved file gives back a model equal to the one saved, opacity included.
    EXPECT_EQ(load_virtual_cameras(folder()), data);
    // The reply has the same keys in the same order, with no whitespace.
    EXPECT_EQ(cameras_to_json(data),
              R"({"inputs":[{"id":"scene-1","name":"Desk","type":"camera","device_id":null}],)"
              R"("outputs":[{"id":"scene-1","name":"Desk","width":1920,"height":1080,"fps":30,"layers":[{"id":"l1",)"
              R"("name":"Logo","type":"image","source_id":null,"visible":true,"transform":{"x":0.5,"y":0.0,)"
              R"("width":1.0,"height":1.0,"rotation":0.0,"opacity":1e-7,"z_index":2,"crop_top":0.0,"crop_right":0.0,)"
              R"("crop_bottom":0.0,"crop_left":0.0,"border_radius":0.0,"corner_smoothing":0.0},"color":null,)"
              R"("image_path":"/pics/logo.png","text":null,"font_family":null,"font_size":null,"text_color":null}],)"
              R"("enabled":true,"source_guid":null,"placeholder_image":null}]})");
    EXPECT_TRUE(capture_->records().empty());
}

TEST_F(SceneModelTest, DefaultsAndTheOtherAcceptedForms) {
    // Inputs and outputs may also be arrays of their fields in order. An enum may be a single-key
    // object whose value is null, and unknown keys are ignored. An output missing size, fps,
    // layers or enabled takes the defaults, and an empty layer object is the default layer.
    write_file(file(), R"({
      "inputs": [["a", "A", "desktop", null], {"id": "b", "name": "B", "type": {"camera": null}, "extra": [1]}],
      "outputs": [
        {"id": "a", "name": "A"},
        ["b", "B", 640, 480],
        {"id": "c", "name": "C", "layers": [
          {},
          {"type": {"image": null}, "transform": {"x": 1, "y": 0, "width": 1, "height": 1,
                                                  "rotation": -90, "opacity": 0.25, "z_index": 4294967295},
           "font_size": 12, "unknown": {"deep": true}}]}
      ]})");
    auto data = load_virtual_cameras(folder());
    ASSERT_EQ(data.inputs.size(), 2u);
    EXPECT_EQ(data.inputs[0], (VirtualCameraInput{"a", "A", VirtualCameraInputType::desktop, std::nullopt}));
    EXPECT_EQ(data.inputs[1], (VirtualCameraInput{"b", "B", VirtualCameraInputType::camera, std::nullopt}));
    ASSERT_EQ(data.outputs.size(), 3u);
    EXPECT_EQ(data.outputs[0], output("a", "A"));
    EXPECT_EQ(data.outputs[0].width, 1920u);
    EXPECT_EQ(data.outputs[0].fps, 30u);
    EXPECT_TRUE(data.outputs[0].enabled);
    EXPECT_EQ(data.outputs[1], output("b", "B", 640, 480));
    ASSERT_EQ(data.outputs[2].layers.size(), 2u);
    EXPECT_EQ(data.outputs[2].layers[0], Layer{});
    EXPECT_EQ(data.outputs[2].layers[0].type, LayerType::camera_source);
    EXPECT_TRUE(data.outputs[2].layers[0].visible);
    const Layer& image = data.outputs[2].layers[1];
    EXPECT_EQ(image.type, LayerType::image);
    // A whole number such as 1 is accepted for a double. 4294967295, the largest 32-bit unsigned
    // value, is accepted for z_index. A crop left out of the transform defaults to 0.0.
    EXPECT_EQ(image.transform.x, 1.0);
    EXPECT_EQ(image.transform.rotation, -90.0);
    EXPECT_EQ(image.transform.z_index, 4294967295u);
    EXPECT_EQ(image.transform.crop_left, 0.0);
    EXPECT_EQ(image.font_size, 12u);
    EXPECT_TRUE(capture_->records().empty());

    // Keys the records do not know are gone after the next save.
    ASSERT_TRUE(save_virtual_cameras(folder(), data));
    auto text = read_file(file());
    // The ignored keys "unknown" and "extra" are not written back, yet the reloaded model is
    // unchanged.
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(load_virtual_cameras(folder()), data);
}

// Each of these files loads as the empty model without a message and stays as it is.
TEST_F(SceneModelTest, InvalidFilesGiveTheEmptyModelSilently) {
    const std::string layer_head = R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "layers": [)";
    const std::string transform = R"("x": 0, "y": 0, "width": 1, "height": 1, "rotation": 0, "opacity": 1)";
    // Refused shapes: empty text; a top level that is not an object or lacks a key; a UTF-8 byte
    // order mark; a key repeated at any level; trailing or missing text; a record missing a
    // required field; array records of the wrong length; enum names in another letter case or
    // unknown; an enum object with a non-null value or two keys; wrong types; integers in float or
    // exponent form; values below 0 or of 4294967296 (2^32) and above; null where a value is
    // required; and a transform without z_index, even though its crops may be left out.
    const std::string cases[] = {
        "",
        "null",
        "{}",
        "[]",
        R"({"inputs": []})",
        R"({"outputs": []})",
        "\xEF\xBB\xBF{\"inputs\": [], \"outputs\": []}",
        R"({"inputs": [], "outputs": [], "inputs": []})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "fps": 30, "fps": 60}]})",
        R"({"inputs": [], "outputs": []} x)",
        R"({"inputs": [], "outputs": [])",
        R"({"inputs": [{"id": "a", "name": "A"}], "outputs": []})",
        R"({"inputs": [["a", "A", "camera"]], "outputs": []})",
        R"({"inputs": [["a", "A", "camera", null, 1]], "outputs": []})",
        R"({"inputs": [{"id": "a", "name": "A", "type": "Camera"}], "outputs": []})",
        R"({"inputs": [{"id": "a", "name": "A", "type": "webcam"}], "outputs": []})",
        R"({"inputs": [{"id": "a", "name": "A", "type": {"camera": 1}}], "outputs": []})",
        R"({"inputs": [{"id": "a", "name": "A", "type": {"camera": null, "desktop": null}}], "outputs": []})",
        R"({"inputs": [{"id": 5, "name": "A", "type": "camera"}], "outputs": []})",
        R"({"inputs": [], "outputs": [{"id": "a"}]})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "width": 1920.0}]})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "width": 1e3}]})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "width": -1}]})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "width": 4294967296}]})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "width": null}]})",
        R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "enabled": null}]})",
        R"({"inputs": [], "outputs": [["a", "A", 1, 2, 3, [], true, null, null, 1]]})",
        layer_head + R"({"visible": null}]}]})",
        layer_head + R"({"type": "Image"}]}]})",
        layer_head + R"({"type": null}]}]})",
        layer_head + R"({"transform": {)" + transform + R"(}}]}]})",
        layer_head + R"({"transform": {)" + transform + R"(, "z_index": 2.5}}]}]})",
        layer_head + R"({"transform": {)" + transform + R"(, "z_index": -1}}]}]})",
        layer_head + R"({"transform": {)" + transform + R"(, "z_index": 4294967296}}]}]})",
        layer_head + R"({"transform": {)" + transform + R"(, "z_index": 0, "crop_top": "0"}}]}]})",
        layer_head + R"({"font_size": 2.5}]}]})",
        layer_head + R"({"font_size": -1}]}]})",
        layer_head + R"({"font_size": 4294967296}]}]})",
        layer_head + R"({"color": 5}]}]})",
    };
    for (const auto& text : cases) {
        write_file(file(), text);
        EXPECT_EQ(load_virtual_cameras(folder()), VirtualCamerasData{}) << text;
        // Loading neither rewrites the refused file nor moves it; the set-aside happens only at
        // the next save.
        EXPECT_EQ(read_file(file()), text);
    }
    EXPECT_TRUE(capture_->records().empty());
}

TEST_F(SceneModelTest, OnlyAFileThatMayHoldScenesTheModelLacksLeavesThemUnknown) {
    struct Case {
        // An empty optional means the case has no file at all.
        std::optional<std::string> text;  // none: no file
        bool scenes_unknown;
    };
    // scenes_unknown is true for text that does not parse (empty, truncated, a byte order mark,
    // bad UTF-8), for a folder in place of the file, and where outputs is present but malformed. A
    // missing file, a valid file, or JSON holding no outputs, even with bad inputs, gives false.
    const Case cases[] = {
        {std::nullopt, false},
        {R"({"inputs":[],"outputs":[]})", false},
        {R"({"inputs": [], "outputs": [{"id": "a", "name": "A"}]})", false},
        {"{}", false},
        {"null", false},
        {"[]", false},
        {R"({"inputs": [{"id": "a", "name": "A"}]})", false},
        {R"({"outputs": []})", false},
        {"", true},
        {R"({"inputs": [], "outputs": [)", true},
        {"\xEF\xBB\xBF{\"inputs\": [], \"outputs\": []}", true},
        {R"({"inputs": [], "outputs": [{"id": "a", "name": "A", "fps": "sixty"}]})", true},
        {R"({"outputs": {"id": "a"}})", true},
        {R"([[], [["a", "A"]]])", false},
        {R"([[], [["a"]]])", true},
        {"{\"inputs\": [], \"outputs\": [{\"id\": \"\xC3\x28\", \"name\": \"A\"}]}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(no file)"));
        std::filesystem::remove(file());
        if (c.text)
            write_file(file(), *c.text);
        auto checked = load_virtual_cameras_checked(folder());
        EXPECT_EQ(checked.scenes_unknown, c.scenes_unknown);
        // The checked loader's model always equals what the plain loader returns for the same
        // file.
        EXPECT_EQ(checked.model, load_virtual_cameras(folder()));
    }
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_TRUE(load_virtual_cameras_checked(folder()).scenes_unknown) << "a folder in its place";
}

TEST_F(SceneModelTest, UnreadableFilesAreLoggedAndGiveTheEmptyModel) {
    // Bytes that are not valid UTF-8, and a directory standing where the file should be, are
    // logged as errors under the target. This differs from a parse failure, which stays silent.
    write_file(file(), "{\"inputs\": [], \"outputs\": [{\"id\": \"\xC3\x28\", \"name\": \"A\"}]}");
    EXPECT_EQ(load_virtual_cameras(folder()), VirtualCamerasData{});
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_EQ(load_virtual_cameras(folder()), VirtualCamerasData{});
    EXPECT_EQ(capture_->records(),
              (std::vector<log::Record>{
                  {log::Level::error, std::string(kTarget),
                   "Failed to read virtual_cameras.json: stream did not contain valid UTF-8"},
                  {log::Level::error, std::string(kTarget),
                   "Failed to read virtual_cameras.json: Is a directory (os error 21)"}}));
}

TEST_F(SceneModelTest, SaveErrors) {
    // A save into a folder that does not exist fails with the write error and does not create the
    // folder.
    auto missing = save_virtual_cameras(folder() / "not-there", one_scene());
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "Failed to write virtual_cameras.json");
    EXPECT_FALSE(std::filesystem::exists(folder() / "not-there"));

    // A text that is not UTF-8 (a file name, say) cannot be written; the
    // file keeps its content.
    ASSERT_TRUE(save_virtual_cameras(folder(), one_scene()));
    auto before = read_file(file());
    auto data = one_scene();
    data.outputs[0].placeholder_image = std::string("/pics/\xFF.png");
    auto bad = save_virtual_cameras(folder(), data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_string(bad.error()), "Failed to serialize virtual cameras");
    // The serializer's own error is kept as the cause, beneath the short "Failed to serialize"
    // text.
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(read_file(file()), before);
    // The reply still goes out, with a replacement character.
    EXPECT_NE(cameras_to_json(data).find("/pics/\xEF\xBF\xBD.png"), std::string::npos);
}

TEST_F(SceneModelTest, ASaveTheReaderWouldRefuseIsRefusedAndTheFileStays) {
    // One text layer, sized so that the file is exactly what the reader
    // takes, and then one byte more.
    auto with_text = [](std::size_t length) {
        // Adds a text layer of `length` letters. Each letter adds exactly one byte to the file
        // text, so the file size grows one for one with it.
        auto data = one_scene();
        Layer text;
        text.type = LayerType::text;
        text.text = std::string(length, 'a');
        data.outputs[0].layers.push_back(text);
        return data;
    };
    // The bound is 4 << 20 = 4,194,304 bytes. The base is the file size with an empty text, so a
    // text of bound − base letters makes the file exactly the bound.
    const std::size_t bound = 4u << 20;
    const std::size_t base = cameras_to_file_text(with_text(0))->size();
    auto at_bound = with_text(bound - base);
    ASSERT_EQ(cameras_to_file_text(at_bound)->size(), bound);
    ASSERT_TRUE(save_virtual_cameras(folder(), at_bound));
    EXPECT_EQ(std::filesystem::file_size(file()), bound);
    EXPECT_EQ(load_virtual_cameras(folder()).outputs.at(0).layers.at(1).text, at_bound.outputs[0].layers[1].text);

    // One more letter makes the file one byte over the bound. The save is refused with kind
    // too_large, and the file already on disk stays at exactly the bound.
    auto over = with_text(bound - base + 1);
    auto refused = save_virtual_cameras(folder(), over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "Failed to write virtual_cameras.json");
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().cause()->message(), "the file would be larger than the 4 MiB its reader takes");
    // Told apart by its kind, not its text.
    EXPECT_EQ(refused.error().kind(), ErrorKind::too_large);
    // The same refusal beforehand, for a change that must make nothing first.
    EXPECT_TRUE(check_virtual_cameras_size(at_bound));
    // check_virtual_cameras_size gives the same refusal, full text and kind included, without
    // writing anything.
    auto checked = check_virtual_cameras_size(over);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().full_text(), refused.error().full_text());
    EXPECT_EQ(checked.error().kind(), ErrorKind::too_large);
    EXPECT_EQ(std::filesystem::file_size(file()), bound);
    EXPECT_EQ(load_virtual_cameras(folder()).outputs.at(0).layers.size(), 2u);
    // A refused save does not move the valid file aside.
    EXPECT_TRUE(set_aside().empty());
}

TEST_F(SceneModelTest, AFileThatDoesNotLoadIsMovedAsideBeforeTheFirstSave) {
    // The stray "}" inside the outputs array makes the file fail to parse, so it loads as the
    // empty model.
    const std::string typo = R"({"inputs": [{"id": "a", "name": "A", "type": "camera"}], "outputs": [}])";
    write_file(file(), typo);
    EXPECT_EQ(load_virtual_cameras(folder()), VirtualCamerasData{});
    // Before writing, the first save moves the unreadable file to an .invalid- name. It logs a
    // single warning giving that path, then writes the new model.
    ASSERT_TRUE(save_virtual_cameras(folder(), one_scene()));
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), typo);
    EXPECT_EQ(load_virtual_cameras(folder()), one_scene());
    ASSERT_EQ(capture_->records().size(), 1u);
    EXPECT_EQ(capture_->records()[0].level, log::Level::warn);
    EXPECT_EQ(capture_->records()[0].text,
              "virtual_cameras.json could not be loaded; moved it aside to " + aside[0].string());

    // A valid file is simply replaced; a second bad file gets its own name.
    ASSERT_TRUE(save_virtual_cameras(folder(), VirtualCamerasData{}));
    EXPECT_EQ(set_aside().size(), 1u);
    write_file(file(), "\xFF");
    ASSERT_TRUE(save_virtual_cameras(folder(), one_scene()));
    EXPECT_EQ(set_aside().size(), 2u);
}

// Each thread holds the lock across its load and its save, and hands the lock to the save. 2
// threads × 20 additions must leave 40 inputs, so no read-modify-write loses another's change.
TEST_F(SceneModelTest, LockedReadModifyWriteSequencesKeepEveryChange) {
    constexpr int kPerThread = 20;
    auto add_inputs = [&](const std::string& prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            auto lock = lock_virtual_cameras(folder());
            auto data = load_virtual_cameras(folder());
            data.inputs.push_back({prefix + std::to_string(i), "n", VirtualCameraInputType::camera, std::nullopt});
            ASSERT_TRUE(save_virtual_cameras(folder(), data, lock));
        }
    };
    std::thread first(add_inputs, "a");
    std::thread second(add_inputs, "b");
    first.join();
    second.join();
    EXPECT_EQ(load_virtual_cameras(folder()).inputs.size(), 2u * kPerThread);
}

TEST_F(SceneModelTest, LayersFromACommandArgument) {
    // read_layers takes already parsed JSON. It keeps values such as a corner_smoothing of 60 as
    // given and fills in missing fields with the defaults.
    auto layers = read_layers(SortedJson::parse(R"([{"id": "x", "type": "text", "text": "Hi", "font_size": 48,
        "transform": {"x": 0.1, "y": 0.2, "width": 0.3, "height": 0.4, "rotation": 5, "opacity": 0.5,
                      "z_index": 3, "corner_smoothing": 60}}])"));
    ASSERT_TRUE(layers) << layers.error().message();
    ASSERT_EQ(layers->size(), 1u);
    EXPECT_EQ((*layers)[0].type, LayerType::text);
    EXPECT_EQ((*layers)[0].text, "Hi");
    EXPECT_EQ((*layers)[0].transform.corner_smoothing, 60.0);
    // The layer rules match the file's: a null visible is refused, and so is a single object where
    // an array is expected.
    EXPECT_FALSE(read_layers(SortedJson::parse(R"([{"visible": null}])")));
    EXPECT_FALSE(read_layers(SortedJson::parse(R"({"id": "x"})")));
}

TEST_F(SceneModelTest, PlaceholderPathResolution) {
    // When no usable path is configured, the fallback folder/placeholder.png is returned, even
    // though that file was never created.
    const auto fallback = folder() / "placeholder.png";
    write_file(folder() / "mine.png", "png");
    std::filesystem::create_directory(folder() / "pictures");
    struct Case {
        std::optional<std::string> configured;
        std::filesystem::path expected;
    };
    // An existing path, whether a file or a directory, is returned as given. No path, an empty
    // path and a path that does not exist all give the fallback.
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {(folder() / "absent.png").string(), fallback},
        {(folder() / "mine.png").string(), folder() / "mine.png"},
        {(folder() / "pictures").string(), folder() / "pictures"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_placeholder_path(folder(), c.configured), c.expected) << c.configured.value_or("(none)");
}

}  // namespace
}  // namespace odb::vcam
