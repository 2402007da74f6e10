// The placeholder commands as the router runs them: from the registry, with
// their JSON arguments, against an in-process headless shell whose event
// stream the test reads. Files only; tests/vcam/placeholder_cameras_test.cpp
// has the cameras.
#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/command_registry.h"
#include "core/log.h"
#include "support/headless_shell_test.h"
#include "support/wait.h"
#include "vcam/placeholders/data_url.h"
#include "vcam/placeholders/image_file.h"
#include "vcam/placeholders/placeholder_commands.h"
#include "vcam/scenes/scene_model.h"
#include "vcam/shared.h"

namespace odb::vcam {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

// The shell's event stream, read on a thread of its own until the test ends it.
class EventStream {
public:
    // The thread runs one blocking curl transfer of the URL. receive appends each chunk, and
    // progress lets the destructor abort it. However the transfer ends, ended_ is then set so
    // waiters stop waiting.
    explicit EventStream(std::string url) {
        reader_ = std::thread([this, url = std::move(url)] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &EventStream::receive);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            // curl disables progress callbacks by default. Turning them on makes it call the
            // XFERINFO function periodically even while no data arrives, so stop_ is seen on an
            // idle stream.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EventStream::progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            // ended_ is set under the mutex, so a waiter between its check and its wait cannot
            // miss the notification.
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~EventStream() {
        // stop_ makes the next progress callback abort the transfer. join then waits for the
        // thread, so it never touches this object after destruction.
        stop_ = true;
        reader_.join();
    }
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        // Waits up to 30 s for the text to appear anywhere in all data received so far.
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return ended_ || received_.find(text) != std::string::npos; }) &&
               received_.find(text) != std::string::npos;
    }
    std::size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // Each search resumes one byte after the last match, so overlapping occurrences are
        // counted too.
        for (auto at = received_.find(text); at != std::string::npos; at = received_.find(text, at + 1))
            ++n;
        return n;
    }

private:
    static size_t receive(char* data, size_t size, size_t count, void* self_pointer) {
        auto* self = static_cast<EventStream*>(self_pointer);
        std::lock_guard lock(self->mutex_);
        self->received_.append(data, size * count);
        self->changed_.notify_all();
        // Returning less than size * count would make curl abort the transfer, so the whole chunk
        // is always reported as taken.
        return size * count;
    }
    static int progress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A nonzero return aborts the transfer.
        return static_cast<EventStream*>(self_pointer)->stop_ ? 1 : 0;
    }

    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    bool ended_ = false;
    // Atomic because the test thread writes it while the reader thread reads it in progress.
    std::atomic<bool> stop_ = false;
};

// One config-changed event with a null payload, as it appears in the server-sent-events text.
// Tests count how many have arrived.
constexpr char kConfigChanged[] = "event: config-changed\ndata: null";
constexpr char kScene[] = "3f2c9a7e-1b4d-4e8a-9c6f-0a1b2c3d4e5f";

class PlaceholderCommandsTest : public odb::testing::HeadlessShellTest {
protected:
    void SetUp() override {
        log::set_console_output(false);
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        register_placeholder_commands(registry_, shared_);
        std::filesystem::create_directories(data());
        // The stream opens before any command runs, and SetUp waits for its ": connected" line, so
        // no event a test causes is sent before the reader is listening.
        events_ = std::make_unique<EventStream>(shell_->bridge_url() + "/events?token=" + shell_->bridge_token());
        ASSERT_TRUE(events_->wait_for(": connected"));
    }
    void TearDown() override {
        // Resetting events_ stops and joins the reader before the base class tears down the shell
        // that serves the stream.
        events_.reset();
        HeadlessShellTest::TearDown();
    }

    std::filesystem::path data() const { return temp_home_.root() / "data"; }
    std::filesystem::path pictures() const { return temp_home_.root() / "pictures"; }
    // The configuration lives in the work folder, not in the data folder where the copies go.
    std::filesystem::path config_file() const { return temp_home_.work() / "config.toml"; }
    // Writes the given bytes under the pictures folder and returns the full path, ready to be
    // chosen.
    std::string picture(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(pictures());
        write_file(pictures() / name, bytes);
        return (pictures() / name).string();
    }
    // A JSON string literal, the form in which replies carry paths.
    static std::string quoted(const std::string& text) { return to_compact_json(OrderedJson(text)); }
    // The expected preview reply: a data URL of the type and bytes, JSON-quoted.
    static std::string url(std::string_view type, std::string_view bytes) {
        return quoted(data_url(type, bytes));
    }

    // The reply text, or the error text behind an "error: " mark.
    std::string call(const std::string& name, const std::string& arguments = "{}") {
        const auto* command = registry_.find(name);
        // A command that is not registered gives "unknown" rather than a reply or an error.
        if (!command)
            return "unknown";
        auto reply = command->body(*app_, app::Arguments(arguments, name));
        return reply ? *reply : "error: " + reply.error().message();
    }
    std::string set_global(const std::string& path) {
        return call("set_placeholder_image", fmt::format(R"({{"path":{}}})", quoted(path)));
    }
    std::string scene_call(const std::string& name, const std::string& scene, const std::string& path = "") {
        if (path.empty())
            return call(name, fmt::format(R"({{"sceneId":{}}})", quoted(scene)));
        return call(name, fmt::format(R"({{"sceneId":{},"path":{}}})", quoted(scene), quoted(path)));
    }
    // Each output gets only an id and a name, so no scene starts with a picture recorded.
    void save_scenes(std::vector<std::string> ids) {
        VirtualCamerasData model;
        for (auto& id : ids) {
            VirtualCameraOutput output;
            output.id = id;
            output.name = "Scene " + id.substr(0, 4);
            model.outputs.push_back(output);
        }
        ASSERT_TRUE(save_virtual_cameras(data(), model));
    }
    std::optional<std::string> recorded(const std::string& scene) {
        // nullopt both when the scene has no picture recorded and when the id is not in the model.
        for (const auto& output : load_virtual_cameras(data()).outputs)
            if (output.id == scene)
                return output.placeholder_image;
        return std::nullopt;
    }
    std::set<std::string> data_files() {
        // File names in the data folder. They are compared before and after a refused command to
        // show no copy was left behind.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data()))
            names.insert(entry.path().filename().string());
        return names;
    }

    Runtime runtime_{2};
    VcamShared shared_;
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
    std::unique_ptr<EventStream> events_;
};

TEST_F(PlaceholderCommandsTest, GlobalPlaceholderFromNothingThroughChoiceAndResetToTheDefault) {
    // Nothing is configured and there is no placeholder.png, so both getters reply null.
    EXPECT_EQ(call("get_placeholder_image"), "null");
    EXPECT_EQ(call("get_placeholder_image_base64"), "null");

    write_file(data() / "placeholder.png", "default png");
    const auto fallback = (data() / "placeholder.png").string();
    EXPECT_EQ(call("get_placeholder_image"), quoted(fallback));
    // The preview is a data URL of the file's own bytes, typed image/png.
    EXPECT_EQ(call("get_placeholder_image_base64"), url("image/png", "default png"));

    // A JPEG keeps the copy's name, and the preview then says png.
    const auto custom = (data() / "placeholder_custom.png").string();
    EXPECT_EQ(set_global(picture("photo.JPG", "jpeg bytes")), quoted(custom));
    EXPECT_EQ(read_file(custom), "jpeg bytes");
    // The choice is written under [virtual_cameras] in config.toml as a quoted path.
    EXPECT_EQ(read_file(config_file()).find(fmt::format("[virtual_cameras]\nplaceholder_image = {}", quoted(custom))) !=
                  std::string::npos,
              true)
        << read_file(config_file());
    ASSERT_TRUE(events_->wait_for(kConfigChanged));
    EXPECT_EQ(call("get_placeholder_image"), quoted(custom));
    EXPECT_EQ(call("get_placeholder_image_base64"), url("image/png", "jpeg bytes"));

    // The stored copy chosen again: no error, nothing lost.
    EXPECT_EQ(set_global(custom), quoted(custom));
    EXPECT_EQ(read_file(custom), "jpeg bytes");
    // Choosing again still sends an event, the second one.
    EXPECT_TRUE(testing::wait_until([&] { return events_->count(kConfigChanged) == 2; }));

    // The reset removes the key from the configuration and sends a third event, but the copy stays
    // on disk.
    EXPECT_EQ(call("reset_placeholder_image"), "null");
    EXPECT_EQ(read_file(config_file()).find("placeholder_image"), std::string::npos);
    EXPECT_TRUE(testing::wait_until([&] { return events_->count(kConfigChanged) == 3; }));
    EXPECT_TRUE(std::filesystem::exists(custom));
    EXPECT_EQ(call("get_placeholder_image"), quoted(fallback));
    EXPECT_EQ(call("get_placeholder_image_base64"), url("image/png", "default png"));

    // A configured copy that has gone reads as the default.
    EXPECT_EQ(set_global(picture("logo.png", "logo")), quoted(custom));
    std::filesystem::remove(custom);
    EXPECT_EQ(call("get_placeholder_image"), quoted(fallback));
    EXPECT_EQ(call("get_placeholder_image_base64"), url("image/png", "default png"));
    // With neither the copy nor placeholder.png present, both getters reply null.
    std::filesystem::remove(fallback);
    EXPECT_EQ(call("get_placeholder_image"), "null");
    EXPECT_EQ(call("get_placeholder_image_base64"), "null");
}

TEST_F(PlaceholderCommandsTest, ChoicesThatAreNoPictureFileAreRefusedAndChangeNothing) {
    // A configuration with unrelated contents, to show that refusals leave it byte for byte.
    write_file(config_file(), "[camera]\nstream_url = \"rtsp://cam\"\n");
    std::filesystem::create_directories(pictures() / "folder.png");
    // A FIFO named like a picture: the path exists but is not a regular file.
    ASSERT_EQ(::mkfifo((pictures() / "pipe.png").c_str(), 0600), 0);
    {
        // Seeking to kMaxImageFileBytes and writing one byte gives a file one byte over the limit.
        std::ofstream big(pictures() / "big.png");
        big.seekp(static_cast<std::streamoff>(kMaxImageFileBytes));
        big.put('x');
    }
    save_scenes({kScene});
    const auto config_before = read_file(config_file());
    const auto model_before = read_file(virtual_cameras_path(data()));
    const auto files_before = data_files();
    // Each case goes through both the global and the scene command, and each must give the same
    // error text.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"missing.png", "File not found: {}"},
             {"folder.png", "Not a regular file: {}"},
             {"pipe.png", "Not a regular file: {}"},
             {"big.png", "Image file is larger than 64 MiB: {}"},
         }) {
        const auto path = (pictures() / name).string();
        // fmt::runtime is needed because the format string is only known at run time.
        const auto expected = "error: " + fmt::format(fmt::runtime(text), path);
        EXPECT_EQ(set_global(path), expected);
        EXPECT_EQ(scene_call("set_scene_placeholder", kScene, path), expected);
    }
    EXPECT_EQ(read_file(config_file()), config_before);
    EXPECT_EQ(read_file(virtual_cameras_path(data())), model_before);
    EXPECT_EQ(data_files(), files_before);
    // No refusal sent a config-changed event.
    EXPECT_EQ(events_->count(kConfigChanged), 0u);
}

TEST_F(PlaceholderCommandsTest, AConfigThatDoesNotReadIsNeverReplacedByTheDefaults) {
    const std::pair<std::string, std::string> cases[] = {
        {"not toml [", "Failed to load config: Failed to parse config.toml"},
        {"unreadable", "Failed to load config: Failed to read config.toml"},
    };
    const auto chosen = picture("logo.png", "logo");
    for (const auto& [content, text] : cases) {
        // remove_all clears a folder the previous case may have left in the file's place.
        std::filesystem::remove_all(config_file());
        if (content == "unreadable")
            std::filesystem::create_directories(config_file());  // read() fails on a folder
        else
            write_file(config_file(), content);
        // Choosing and resetting both fail with the read error, so no default configuration is
        // written over the file.
        EXPECT_EQ(set_global(chosen), "error: " + text) << content;
        EXPECT_EQ(call("reset_placeholder_image"), "error: " + text) << content;
        // The file, or the folder, is left exactly as it was.
        if (content != "unreadable")
            EXPECT_EQ(read_file(config_file()), content);
        else
            EXPECT_TRUE(std::filesystem::is_directory(config_file()));
    }
    // The copy is made before the configuration is read, and stays.
    EXPECT_EQ(read_file(data() / "placeholder_custom.png"), "logo");
    // A failed command sends no config-changed event.
    EXPECT_EQ(events_->count(kConfigChanged), 0u);
}

TEST_F(PlaceholderCommandsTest, SceneOwnPictureIsStoredPreviewedAndReset) {
    constexpr char kOther[] = "b1e2c3d4-0000-4000-8000-000000000002";
    save_scenes({kScene, kOther});
    write_file(data() / "placeholder.png", "default png");
    // Without a picture of its own, or with an unknown id: the global preview.
    EXPECT_EQ(scene_call("get_scene_placeholder_base64", kScene), url("image/png", "default png"));
    EXPECT_EQ(scene_call("get_scene_placeholder_base64", "no-such-scene"), url("image/png", "default png"));

    // A scene's copy keeps its source's extension, here .JPG, unlike the global copy.
    const auto jpg_copy = (data() / fmt::format("placeholder_{}.JPG", kScene)).string();
    EXPECT_EQ(scene_call("set_scene_placeholder", kScene, picture("logo.JPG", "jpeg bytes")), quoted(jpg_copy));
    EXPECT_EQ(read_file(jpg_copy), "jpeg bytes");
    // The model records the copy's full path for this scene only.
    EXPECT_EQ(recorded(kScene), jpg_copy);
    EXPECT_EQ(recorded(kOther), std::nullopt);
    // The .JPG extension makes the preview type image/jpeg.
    EXPECT_EQ(scene_call("get_scene_placeholder_base64", kScene), url("image/jpeg", "jpeg bytes"));
    EXPECT_EQ(scene_call("get_scene_placeholder_base64", kOther), url("image/png", "default png"));
    // The copy chosen again is no error.
    EXPECT_EQ(scene_call("set_scene_placeholder", kScene, jpg_copy), quoted(jpg_copy));
    EXPECT_EQ(read_file(jpg_copy), "jpeg bytes");

    // No extension: png; the earlier copy stays on disk, only the recorded one goes.
    const auto png_copy = (data() / fmt::format("placeholder_{}.png", kScene)).string();
    // A source without an extension gets a .png copy.
    EXPECT_EQ(scene_call("set_scene_placeholder", kScene, picture("noext", "raw bytes")), quoted(png_copy));
    EXPECT_EQ(read_file(png_copy), "raw bytes");
    // The reset deletes the recorded png copy but not the earlier .JPG one.
    EXPECT_EQ(scene_call("reset_scene_placeholder", kScene), "null");
    EXPECT_FALSE(std::filesystem::exists(png_copy));
    EXPECT_TRUE(std::filesystem::exists(jpg_copy));
    EXPECT_EQ(recorded(kScene), std::nullopt);
    EXPECT_EQ(scene_call("get_scene_placeholder_base64", kScene), url("image/png", "default png"));
    // Again, with nothing recorded; and after the copy was deleted by hand.
    EXPECT_EQ(scene_call("reset_scene_placeholder", kScene), "null");
    EXPECT_EQ(scene_call("set_scene_placeholder", kScene, picture("logo.png", "png bytes")), quoted(png_copy));
    // The copy deleted by hand: the reset still succeeds and clears the record.
    std::filesystem::remove(png_copy);
    EXPECT_EQ(scene_call("reset_scene_placeholder", kScene), "null");
    EXPECT_EQ(recorded(kScene), std::nullopt);

    // Neither a scene picture, a global one nor placeholder.png: null.
    std::filesystem::remove(data() / "placeholder.png");
    // With no fallback left at all, the preview is null.
    EXPECT_EQ(scene_call("get_scene_placeholder_base64", kScene), "null");
}

TEST_F(PlaceholderCommandsTest, SceneCommandsRefuseIdsThatAreNoPlainNameAndOutputsThatDoNotExist) {
    save_scenes({kScene});
    const auto chosen = picture("logo.png", "png bytes");
    const auto model_before = read_file(virtual_cameras_path(data()));
    const auto files_before = data_files();
    // Ids with a slash, dot names and the empty id are refused before any lookup.
    for (std::string id : {"../escape", "a/b", "..", ".", ""}) {
        EXPECT_EQ(scene_call("set_scene_placeholder", id, chosen), "error: Invalid scene id: " + id);
        EXPECT_EQ(scene_call("reset_scene_placeholder", id), "error: Invalid scene id: " + id);
    }
    // A plain id that names no output is refused by both commands.
    EXPECT_EQ(scene_call("set_scene_placeholder", "no-such-scene", chosen), "error: No output with id no-such-scene");
    EXPECT_EQ(scene_call("reset_scene_placeholder", "no-such-scene"), "error: No output with id no-such-scene");
    // After every refusal, the model and the data folder are unchanged.
    EXPECT_EQ(read_file(virtual_cameras_path(data())), model_before);
    EXPECT_EQ(data_files(), files_before);
}

TEST_F(PlaceholderCommandsTest, ResetDeletesOnlyTheScenesOwnCopyInTheDataFolder) {
    // Paths that an edited virtual_cameras.json may record: each stays on disk.
    std::filesystem::create_directories(pictures());
    // Paths a hand-edited model may record. The reset deletes only a scene's own copy in the data
    // folder, and none of these is one.
    const std::vector<std::filesystem::path> kept = {
        pictures() / "holiday.png",                                   // outside the folder
        pictures() / fmt::format("placeholder_{}.png", kScene),      // the right name, elsewhere
        data() / "placeholder.png",                                   // the default
        data() / "placeholder_custom.png",                            // the global choice
        data() / "placeholder_other-scene.png",                       // another scene's copy
        data() / "virtual_cameras.json.png",
    };
    for (const auto& path : kept) {
        // Each case starts from a freshly saved model with nothing recorded.
        save_scenes({kScene});
        write_file(path, "keep me");
        auto model = load_virtual_cameras(data());
        // The path is recorded directly in the model, bypassing the command.
        model.outputs[0].placeholder_image = path.string();
        ASSERT_TRUE(save_virtual_cameras(data(), model));
        // The reset clears the record but leaves the file's contents untouched.
        EXPECT_EQ(scene_call("reset_scene_placeholder", kScene), "null") << path;
        EXPECT_EQ(read_file(path), "keep me") << path;
        EXPECT_EQ(recorded(kScene), std::nullopt) << path;
    }
}

}  // namespace
}  // namespace odb::vcam
