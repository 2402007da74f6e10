// The camera feature's folders and external programs: the app-data and tools
// folders over an in-process headless shell, the lookup order of FFmpeg and
// go2rtc, and frames made by Debian's real FFmpeg (stand-in scripts for the
// failures a real one does not give on demand).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/application.h"
#include "support/headless_shell_test.h"
#include "support/process.h"
#include "vcam/tools/app_data.h"
#include "vcam/tools/ffmpeg_image.h"
#include "vcam/tools/tool_lookup.h"

namespace odb::vcam {
namespace {

namespace fs = std::filesystem;

// Writes a shell script behind a `#!/bin/sh` line, creating missing parent folders first. It then
// sets the mode to owner rwx and group r-x with no bits for others, so the script can be run as a
// program.
void write_program(const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Each test builds an `app::Application` over a headless shell started with the options the test
// picks, so the lookups read that shell's folders and environment.
class ToolsTest : public testing::HeadlessShellTest {
protected:
    void start(platform::HeadlessOptions options) {
        // ASSERT_NO_FATAL_FAILURE leaves this function before `app_` is built when the shell fails
        // to start. Callers wrap `start` in it too, so their test stops as well.
        ASSERT_NO_FATAL_FAILURE(start_shell(std::move(options)));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
    }
    void start() {
        auto options = headless_options();
        // Lets the lookup test place tools under `resources/assets`, the first place searched.
        options.resource_dir = root() / "resources";
        start(std::move(options));
    }
    fs::path root() const { return temp_home_.root(); }
    // The folder the default headless options resolve app data to, as the first test's
    // expectations show.
    fs::path data() const { return root() / "data"; }

    Runtime runtime_{1};
    std::unique_ptr<app::Application> app_;
};

TEST_F(ToolsTest, FoldersAreCreatedOnEveryCall) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(resolve_app_data_dir(*app_).value(), data());
    EXPECT_TRUE(fs::is_directory(data()));
    // Removing the folder shows `ensure_bin_dir` creates the app data folder again itself, not
    // just its `bin` child.
    fs::remove_all(data());
    EXPECT_EQ(ensure_bin_dir(*app_).value(), data() / "bin");
    EXPECT_TRUE(fs::is_directory(data() / "bin"));
}

TEST_F(ToolsTest, FolderFailuresSayWhichFolder) {
    auto options = headless_options();
    // The shell is given a data folder beneath `plain-file`, which then becomes a regular file.
    // Creating a folder under it fails with "Not a directory".
    options.app_data_dir = root() / "plain-file" / "data";
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    testing::write_file(root() / "plain-file", "");
    EXPECT_EQ(resolve_app_data_dir(*app_).error().message(), "Failed to create app data dir: Not a directory (os error 20)");
    // The tools folder's parent is made first, so its failure is reported as the app data
    // folder's.
    EXPECT_EQ(ensure_bin_dir(*app_).error().message(), "Failed to create app data dir: Not a directory (os error 20)");
    // The tools folder's own failure, and every lookup step that fails is skipped.
    fs::remove(root() / "plain-file");
    fs::create_directories(root() / "plain-file" / "data");
    // The parent now exists, but `bin` is a plain file, so only the tools folder step fails.
    testing::write_file(root() / "plain-file" / "data" / "bin", "");
    EXPECT_EQ(ensure_bin_dir(*app_).error().message(), "Failed to create bin dir: Not a directory (os error 20)");
    temp_home_.set_env("PATH", (root() / "empty").string());
    EXPECT_EQ(find_ffmpeg(*app_).error().message(), "ffmpeg executable not found");
}

TEST_F(ToolsTest, AnUnresolvableFolderIsTheResolversError) {
    temp_home_.unset_env("HOME");
    temp_home_.unset_env("XDG_DATA_HOME");
    // Fresh options with no app data folder, and no HOME or XDG_DATA_HOME to derive one from. Only
    // a log folder is set.
    platform::HeadlessOptions options;
    options.log_dir = root() / "logs";
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    EXPECT_EQ(resolve_app_data_dir(*app_).error().message(),
              "Failed to resolve app data dir: Could not determine the home folder ($HOME is not set)");
}

TEST_F(ToolsTest, LookupTakesTheFirstOfResourcesToolsFolderAndPath) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto on_path = root() / "path-bin";
    // The missing first PATH entry is passed over rather than ending the search.
    temp_home_.set_env("PATH", (root() / "missing").string() + ":" + on_path.string());
    EXPECT_EQ(find_ffmpeg(*app_).error().message(), "ffmpeg executable not found");
    EXPECT_EQ(find_go2rtc(*app_).error().message(),
              "go2rtc executable not found. Please download go2rtc and place it in the assets folder.");
    // With nothing found, the fallback is the bare name, left for the system to look up when run,
    // as the image test's bare `ffmpeg` shows.
    EXPECT_EQ(ffmpeg_path_or_default(find_ffmpeg(*app_)), fs::path("ffmpeg"));

    // On PATH only an executable regular file counts.
    testing::write_file(on_path / "ffmpeg", "not executable");
    // A folder named like the program must not count as the program.
    fs::create_directories(on_path / "go2rtc");
    EXPECT_FALSE(find_ffmpeg(*app_));
    EXPECT_FALSE(find_go2rtc(*app_));
    for (const char* name : {"ffmpeg", "go2rtc"}) {
        // `remove_all` is needed because `go2rtc` is a folder here.
        fs::remove_all(on_path / name);
        write_program(on_path / name, "exit 0");
    }
    EXPECT_EQ(find_ffmpeg(*app_).value(), on_path / "ffmpeg");
    EXPECT_EQ(find_go2rtc(*app_).value(), on_path / "go2rtc");

    // The tools folder comes before PATH, the resources before both.
    for (const char* name : {"ffmpeg", "go2rtc"})
        testing::write_file(data() / "bin" / name, "");
    EXPECT_EQ(find_ffmpeg(*app_).value(), data() / "bin" / "ffmpeg");
    EXPECT_EQ(find_go2rtc(*app_).value(), data() / "bin" / "go2rtc");
    for (const char* name : {"ffmpeg", "go2rtc"})
        testing::write_file(root() / "resources" / "assets" / name, "");
    EXPECT_EQ(find_ffmpeg(*app_).value(), root() / "resources" / "assets" / "ffmpeg");
    EXPECT_EQ(find_go2rtc(*app_).value(), root() / "resources" / "assets" / "go2rtc");
    // A found path passes through the fallback unchanged.
    EXPECT_EQ(ffmpeg_path_or_default(find_ffmpeg(*app_)), root() / "resources" / "assets" / "ffmpeg");
}

TEST_F(ToolsTest, DebiansFfmpegIsFoundOnPath) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Only standard system folders are searched, so this needs FFmpeg installed on the host.
    temp_home_.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
    auto found = find_ffmpeg(*app_);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->filename(), "ffmpeg");
}

class FfmpegImageTest : public testing::TempHomeTest {
protected:
    fs::path root() const { return temp_home_.root(); }
    // A 2x2 picture: red, green on top; blue, white below.
    fs::path four_pixels() const {
        auto path = root() / "four.ppm";
        // A P6 PPM: a 2x2 size, a maximum of 255, then 12 bytes for 4 pixels of 3 bytes each. The
        // explicit length keeps the zero bytes, which would otherwise end the string.
        testing::write_file(path, std::string("P6\n2 2\n255\n") +
                                      std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12));
        return path;
    }
};

TEST_F(FfmpegImageTest, DebiansFfmpegGivesTheFrameTopRowFirst) {
    auto frame = ffmpeg_image_to_rgba(four_pixels(), 2, 2, "/usr/bin/ffmpeg");
    ASSERT_TRUE(frame);
    // Each pixel's three bytes in file order, each followed by an alpha of 255: 4 pixels times 4
    // gives 16 bytes.
    const std::vector<std::uint8_t> expected = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(*frame, expected);
}

TEST_F(FfmpegImageTest, APictureIsStretchedToTheExactSize) {
    // The space in the name checks that a path with a space reaches ffmpeg as one argument.
    auto png = root() / "test source.png";
    int code = -1;
    // The lavfi `testsrc` input draws a single 320x240 test frame, saved as PNG.
    ASSERT_TRUE(testing::run_and_capture({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=320x240", "-frames:v", "1", png.string()},
                                         &code));
    ASSERT_EQ(code, 0);
    // Shrinking, widening with a new aspect, and shrinking to one pixel. Each must give width
    // times height times 4 bytes, e.g. 640x120 gives 307200.
    for (auto [width, height] : {std::pair{64u, 64u}, {640u, 120u}, {1u, 1u}}) {
        auto frame = ffmpeg_image_to_rgba(png, width, height, "/usr/bin/ffmpeg");
        ASSERT_TRUE(frame) << width << "x" << height;
        // `width` is widened to `size_t` before multiplying.
        EXPECT_EQ(frame->size(), std::size_t{width} * height * 4);
    }
    // The bare name is looked up on PATH.
    temp_home_.set_env("PATH", "/usr/bin");
    EXPECT_TRUE(ffmpeg_image_to_rgba(png, 8, 8, "ffmpeg"));
}

TEST_F(FfmpegImageTest, OnlyAFullFrameFromASuccessfulRunCounts) {
    auto image = four_pixels();
    struct Case {
        const char* name;
        const char* script;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    // A 2x2 frame is 16 bytes. Longer output is cut to its first 16 bytes, even ten million zeros.
    // A full frame from a failed run, 3 bytes, or nothing at all all give no frame.
    const Case cases[] = {
        {"more than a frame", "printf 'abcdefghijklmnopqrstuvwxyz'", std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}},
        {"far more than a frame", "head -c 10000000 /dev/zero", std::vector<std::uint8_t>(16, 0)},
        {"a frame, then exit 1", "printf 'abcdefghijklmnopqrstuvwxyz'; exit 1", std::nullopt},
        {"a short frame", "printf 'abc'", std::nullopt},
        {"nothing", "exit 0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto program = root() / "stand-in";
        write_program(program, c.script);
        EXPECT_EQ(ffmpeg_image_to_rgba(image, 2, 2, program), c.expected) << c.name;
    }
    // A program that cannot be started gives no frame, not a thrown error.
    EXPECT_EQ(ffmpeg_image_to_rgba(image, 2, 2, root() / "no-such-program"), std::nullopt);
}

TEST_F(FfmpegImageTest, WhatIsNotARegularFileNeverReachesFfmpeg) {
    auto marker = root() / "started";
    auto program = root() / "stand-in";
    write_program(program, "touch '" + marker.string() + "'; head -c 16 /dev/zero");
    fs::create_directories(root() / "folder.png");
    // A FIFO with no writer would block a reader that opened it.
    ASSERT_EQ(::mkfifo((root() / "fifo.png").c_str(), 0600), 0);
    // A regular, empty file with an odd byte in its name. It too gives no frame and no run.
    testing::write_file(root() / "\xff.png", "");
    for (const char* name : {"missing.png", "folder.png", "fifo.png", "\xff.png"})
        EXPECT_EQ(ffmpeg_image_to_rgba(root() / name, 2, 2, program), std::nullopt) << name;
    EXPECT_FALSE(fs::exists(marker));
    // The same stand-in does start for a regular file.
    EXPECT_TRUE(ffmpeg_image_to_rgba(four_pixels(), 2, 2, program));
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace odb::vcam
