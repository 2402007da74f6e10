// Camera devices: the media source started, kept, found stale and removed
// against a private PipeWire daemon; the frame thread's decoding rules.

#include "vcam/cameras/camera_devices.h"

#include <png.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/process.h"
#include "platform/session_process.h"
#include "support/pipewire_cameras.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "vcam/cameras/camera_support.h"
#include "vcam/cameras/media_source.h"
#include "vcam/cameras/media_source_finder.h"
#include "vcam/cameras/media_source_identity.h"
#include "vcam/frames/frame_processor.h"
#include "vcam/frames/frame_reader.h"
#include "vcam/frames/image_decode.h"
#include "vcam/frames/nv12.h"
#include "vcam/frames/ycbcr_nv12.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "app_lib::virtual_camera::win_vcam";
constexpr auto kLimit = 30s;
constexpr std::uint32_t kWidth = 64, kHeight = 48;
using testing::nv12_of;
using testing::push_until_seen;
using testing::random_rgba;

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA, &jpeg, &size,
                TJSAMP_444, 100, 0);
    std::vector<std::uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return out;
}

// The frame file's slot the header names, once its sequence has moved on.
std::optional<std::vector<std::uint8_t>> wait_for_live_slot(const std::filesystem::path& frame_file,
                                                            std::uint64_t after_sequence) {
    auto reader = FrameFileReader::open(frame_file);
    if (!reader)
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> slot;
    testing::wait_until(
        [&] {
            auto header = reader->header();
            if (!header || header->sequence <= after_sequence)
                return false;
            auto bytes = reader->slot(header->active);
            if (bytes)
                slot = std::move(*bytes);
            return bytes.has_value();
        },
        kLimit);
    return slot;
}

class CameraDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        site_ = {ODB_MEDIA_SOURCE_PATH, home_.root() / "cameras"};
        std::filesystem::create_directories(site_.folder);
        cameras_.end_recorded_in(site_.folder);
    }

    std::optional<testing::PipeWireNode> wait_for_node(const std::string& name) { return cameras_.wait_for_node(name); }

    // A media source of the test's own, so that its file can be replaced.
    std::filesystem::path own_media_source() {
        const auto path = home_.root() / "bin" / kMediaSourceName;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(ODB_MEDIA_SOURCE_PATH, path);
        return path;
    }
    // As an upgrade or a rebuild does it: a new file renamed over the old.
    static void replace_file(const std::filesystem::path& path, const std::filesystem::path& by) {
        auto fresh = path;
        fresh += ".new";
        std::filesystem::copy_file(by, fresh, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(fresh, std::filesystem::perms::owner_all);
        std::filesystem::rename(fresh, path);
    }
    std::size_t nodes_named(const std::string& node_name) {
        std::size_t n = 0;
        for (const auto& node : testing::list_pipewire_nodes(cameras_.remote()).value_or(std::vector<testing::PipeWireNode>{}))
            n += node.property("node.name") == node_name;
        return n;
    }
    // The media sources of this test running the node, found by their
    // arguments alone.
    std::vector<pid_t> media_sources_of(const std::string& node_name) {
        std::vector<pid_t> found;
        for (pid_t pid : testing::media_sources_below(home_.root())) {
            auto arguments = platform::process_arguments(pid);
            if (std::ranges::find(arguments, node_name) != arguments.end())
                found.push_back(pid);
        }
        return found;
    }
    std::size_t logged(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : capture_->texts(kTarget))
            n += line == text;
        return n;
    }

    testing::TempHome home_;
    testing::PipeWireCameras cameras_{home_};
    CameraSite site_;
    log::ScopedCapture capture_;
};

TEST_F(CameraDevicesTest, ACreatedCameraIsListedAndShowsAPictureSentToIt) {
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device) << device.error().message();
    ASSERT_TRUE((*device)->camera && (*device)->media_source_pid());
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Registered persistent virtual camera 'Orvanta - Scene 1' (64x48@30fps)"));
    auto node = wait_for_node((*device)->node_name);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->property("node.description"), "Orvanta - Scene 1");
    // In a session of its own: the program's ending does not take it along.
    EXPECT_NE(::getsid(*(*device)->media_source_pid()), ::getsid(0));
    // The frame thread, under the 15 characters the system keeps of its name.
    EXPECT_TRUE(testing::wait_until([] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (testing::read_file(task.path() / "comm") == "vcam-frame-proc\n")
                return true;
        return false;
    }));

    testing::PipeWireFrameReader consumer(cameras_.remote(), node->id);
    auto picture = random_rgba(kWidth, kHeight, 5);
    auto png = encode_png(picture, kWidth, kHeight);
    auto expected = nv12_of(picture, kWidth, kHeight);
    EXPECT_TRUE(push_until_seen(consumer, [&] { set_pending_frame(*(*device)->pending, png); }, expected));
}

TEST_F(CameraDevicesTest, TwoCamerasKeepTheirOwnPictures) {
    auto first = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    auto second = create_virtual_camera(site_, "s2", "Orvanta - Scene 2", 32, 24, 30);
    ASSERT_TRUE(first && second);
    auto first_node = wait_for_node((*first)->node_name);
    auto second_node = wait_for_node((*second)->node_name);
    ASSERT_TRUE(first_node && second_node);
    testing::PipeWireFrameReader first_reader(cameras_.remote(), first_node->id);
    testing::PipeWireFrameReader second_reader(cameras_.remote(), second_node->id);
    auto a = random_rgba(kWidth, kHeight, 11);
    auto b = random_rgba(32, 24, 12);
    auto a_nv12 = nv12_of(a, kWidth, kHeight);
    auto b_nv12 = nv12_of(b, 32, 24);
    EXPECT_TRUE(push_until_seen(first_reader, [&] { set_pending_frame(*(*first)->pending, a); }, a_nv12));
    EXPECT_TRUE(push_until_seen(second_reader, [&] { set_pending_frame(*(*second)->pending, b); }, b_nv12));
}

// A cleanup tool or a user may remove the whole folder while cameras run:
// the next pictures make it again, as private as before, and every camera
// shows them.
TEST_F(CameraDevicesTest, TheFolderRemovedWhileTwoCamerasRunIsMadeAgainByTheNextPictures) {
    auto first = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    auto second = create_virtual_camera(site_, "s2", "Orvanta - Scene 2", 32, 24, 30);
    ASSERT_TRUE(first && second && (*first)->media_source_pid() && (*second)->media_source_pid());
    // Their records go with the folder.
    cameras_.end_at_the_end(*(*first)->media_source_pid());
    cameras_.end_at_the_end(*(*second)->media_source_pid());
    auto first_node = wait_for_node((*first)->node_name);
    auto second_node = wait_for_node((*second)->node_name);
    ASSERT_TRUE(first_node && second_node);
    testing::PipeWireFrameReader first_reader(cameras_.remote(), first_node->id);
    testing::PipeWireFrameReader second_reader(cameras_.remote(), second_node->id);
    auto a = random_rgba(kWidth, kHeight, 21);
    auto b = random_rgba(32, 24, 22);
    ASSERT_TRUE(push_until_seen(first_reader, [&] { set_pending_frame(*(*first)->pending, a); }, nv12_of(a, kWidth, kHeight)));

    std::filesystem::remove_all(site_.folder);
    auto c = random_rgba(kWidth, kHeight, 23);
    EXPECT_TRUE(push_until_seen(first_reader, [&] { set_pending_frame(*(*first)->pending, c); }, nv12_of(c, kWidth, kHeight)));
    EXPECT_TRUE(push_until_seen(second_reader, [&] { set_pending_frame(*(*second)->pending, b); }, nv12_of(b, 32, 24)));
    EXPECT_EQ(std::filesystem::status(site_.folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(remove_virtual_camera_from_system(**first));
    EXPECT_TRUE(remove_virtual_camera_from_system(**second));
}

TEST_F(CameraDevicesTest, AReleasedCameraStaysListedAndIsFoundStaleAtTheNextStart) {
    std::string node_name;
    pid_t first_pid = 0;
    {
        auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->camera && (*device)->media_source_pid());
        node_name = (*device)->node_name;
        first_pid = *(*device)->media_source_pid();
    }
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Stopped virtual camera (camera remains in system)"));
    ASSERT_TRUE(wait_for_node(node_name));
    EXPECT_TRUE(platform::process_alive(first_pid));

    capture_->clear();
    auto again = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(again && (*again)->camera && (*again)->media_source_pid());
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget,
                                  "Found media source of an earlier run (pid " + std::to_string(first_pid) +
                                      ") — removing stale camera and retrying"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Re-created virtual camera 'Orvanta - Scene 1' after stale cleanup"));
    EXPECT_FALSE(platform::process_alive(first_pid));
    EXPECT_NE(*(*again)->media_source_pid(), first_pid);
    EXPECT_TRUE(wait_for_node(node_name));
}

// The watch of a released camera ends at once, though its media source
// runs on: neither its thread nor its pidfd is kept until that ends.
TEST_F(CameraDevicesTest, AReleasedCamerasWatchEndsThoughItsMediaSourceRunsOn) {
    auto count_in = [](const char* folder, auto is_it) {
        std::size_t n = 0;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            n += is_it(entry.path());
        return n;
    };
    auto watch_threads = [&] {
        return count_in("/proc/self/task", [](const std::filesystem::path& task) {
            return testing::read_file(task / "comm") == "vcam-src-watch\n";
        });
    };
    auto pidfds = [&] {
        return count_in("/proc/self/fd", [](const std::filesystem::path& fd) {
            std::error_code ignored;
            return std::filesystem::read_symlink(fd, ignored) == "anon_inode:[pidfd]";
        });
    };
    pid_t pid = 0;
    {
        auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->media_source_pid());
        pid = *(*device)->media_source_pid();
        EXPECT_TRUE(testing::wait_until([&] { return watch_threads() == 1 && pidfds() == 1; }, kLimit));
    }
    EXPECT_TRUE(testing::wait_until([&] { return watch_threads() == 0 && pidfds() == 0; }, kLimit));
    EXPECT_TRUE(platform::process_alive(pid));
}

TEST_F(CameraDevicesTest, RemovingEndsTheMediaSourceAndTheNodeGoes) {
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->camera && (*device)->media_source_pid());
    const pid_t pid = *(*device)->media_source_pid();
    ASSERT_TRUE(wait_for_node((*device)->node_name));
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Removed virtual camera from system"));
    EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
    capture_->clear();
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_TRUE(capture_->contains(log::Level::warn, kTarget,
                                  "remove_virtual_camera_from_system: device has no media source process"));
}

// Killed twice: started again each time, after a longer pause, on the same
// node and showing what its frame file holds.
TEST_F(CameraDevicesTest, AMediaSourceThatDiesIsStartedAgainAndShowsTheSamePlaceholder) {
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->camera && (*device)->media_source_pid());
    auto placeholder = random_rgba(kWidth, kHeight, 31);
    push_placeholder_frame(*(*device)->writer, *(*device)->pending, placeholder);
    const auto expected = nv12_of(placeholder, kWidth, kHeight);
    for (int death = 1; death <= 2; ++death) {
        SCOPED_TRACE(death);
        const pid_t pid = *(*device)->media_source_pid();
        const auto killed = media_source_process(pid);
        ASSERT_TRUE(killed && killed->start_time);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // Another process of this camera's media source, told apart by its
        // start time: the new one may well get the killed one's pid (a pid
        // counter that wrapped, or that another test rewound).
        EXPECT_TRUE(testing::wait_until([&] {
            auto now = (*device)->media_source_pid();
            auto process = now ? media_source_process(*now) : std::nullopt;
            return process && process->start_time != killed->start_time &&
                   check_media_source(*process, *(*device)->camera).finding == Finding::ours;
        }, kLimit));
        EXPECT_TRUE(testing::wait_until([&] {
            return capture_->contains(log::Level::warn, kTarget,
                                      "Media source for 'Orvanta - Scene 1' ended; starting it again in " +
                                          std::to_string(1 << (death - 1)) + "s (attempt " + std::to_string(death) +
                                          " of 5)");
        }, kLimit));
        // The same node, and the frame file kept its placeholder.
        auto consumer = cameras_.consumer((*device)->node_name);
        ASSERT_TRUE(consumer && consumer->connected());
        EXPECT_TRUE(consumer->wait_for_frame([&](const auto& frame) { return frame == expected; }, kLimit));
    }
    // Removed, it is not started again.
    const pid_t last = *(*device)->media_source_pid();
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_FALSE(platform::process_alive(last));
    EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
    EXPECT_FALSE((*device)->media_source_pid());
}

// A process of the user's that took over the pid of a media source that
// died must never get its signal.
TEST_F(CameraDevicesTest, RemovalNeverSignalsAProcessThatTookTheMediaSourcesPid) {
    // The watcher has seen the end and waits to start it again: the pid it
    // started last is still the one a removal is handed.
    site_.restarts.first_pause = 10min;
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->media_source_pid());
    const pid_t pid = *(*device)->media_source_pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, kLimit));
    ASSERT_TRUE(testing::wait_until(
        [&] { return logged("Media source for 'Orvanta - Scene 1' ended; starting it again in 600s (attempt 1 of 5)") == 1; },
        kLimit));
    // The next pid the system gives is `pid` again (root may set it).
    std::optional<testing::ChildProcess> bystander;
    for (int attempt = 0; attempt < 50 && !bystander; ++attempt) {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        if (!(last << pid - 1 << std::flush))
            GTEST_SKIP() << "the next pid cannot be chosen here";
        last.close();
        testing::ChildProcess child({"sleep", "60"}, home_.root(), home_.root() / "sleep.log");
        if (child.pid() == pid)
            bystander.emplace(std::move(child));
    }
    if (!bystander)
        GTEST_SKIP() << "another process kept taking the pid";
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_TRUE(bystander->running()) << "the bystander was signalled";
    EXPECT_FALSE(capture_->contains(log::Level::info, kTarget, "Media source ended (pid " + std::to_string(pid) + ")"));
}

// An upgrade or a rebuild puts a new file where the media source's was: the
// media sources running the old one are still this program's to end.
TEST_F(CameraDevicesTest, AMediaSourceWhoseFileWasReplacedIsStillEndedAndFoundAgain) {
    site_.media_source = own_media_source();
    auto removed = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(removed && (*removed)->media_source_pid());
    const pid_t removed_pid = *(*removed)->media_source_pid();
    ASSERT_TRUE(wait_for_node((*removed)->node_name));
    replace_file(site_.media_source, ODB_MEDIA_SOURCE_PATH);
    EXPECT_TRUE(remove_virtual_camera_from_system(**removed));
    EXPECT_TRUE(logged("Media source ended (pid " + std::to_string(removed_pid) + ")") == 1);
    EXPECT_FALSE(platform::process_alive(removed_pid));
    EXPECT_TRUE(cameras_.wait_until_gone((*removed)->node_name));

    // Left running, then found by the next start by its process, whatever
    // became of its record while it ran.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    } records[] = {
        {"as the media source writes it", [](const std::filesystem::path&) {}},
        {"deleted", [](const std::filesystem::path& record) { std::filesystem::remove(record); }},
        {"garbled", [](const std::filesystem::path& record) { testing::write_file(record, "12 orvanta-vcam.x 9\n"); }},
        {"a FIFO",
         [](const std::filesystem::path& record) {
             std::filesystem::remove(record);
             ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
         }},
    };
    int round = 0;
    for (const auto& c : records) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        const std::string scene = "s" + std::to_string(2 + round++);
        std::string node_name;
        pid_t earlier = 0;
        {
            auto device = create_virtual_camera(site_, scene, "Orvanta - Kept", kWidth, kHeight, 30);
            ASSERT_TRUE(device && (*device)->media_source_pid());
            node_name = (*device)->node_name;
            earlier = *(*device)->media_source_pid();
        }
        ASSERT_TRUE(wait_for_node(node_name));
        const auto record = site_.folder / ("camera-" + scene + ".pid");
        EXPECT_EQ(testing::read_file(record), fmt::format("{} {}\n", earlier, node_name));
        c.change(record);
        replace_file(site_.media_source, ODB_MEDIA_SOURCE_PATH);

        auto again = create_virtual_camera(site_, scene, "Orvanta - Kept", kWidth, kHeight, 30);
        ASSERT_TRUE(again && (*again)->media_source_pid());
        EXPECT_EQ(logged("Found media source of an earlier run (pid " + std::to_string(earlier) +
                         ") — removing stale camera and retrying"), 1u);
        EXPECT_FALSE(platform::process_alive(earlier));
        ASSERT_TRUE(wait_for_node(node_name));
        EXPECT_TRUE(testing::wait_until([&] { return nodes_named(node_name) == 1; }, kLimit)) << "one node per camera";
        EXPECT_TRUE(remove_virtual_camera_from_system(**again));
        EXPECT_TRUE(cameras_.wait_until_gone(node_name));
        EXPECT_TRUE(media_sources_of(node_name).empty()) << "removal leaves none";
    }
}

// A camera left running by another copy of the program (another build, a
// reinstall elsewhere, a copy whose folder was deleted since) is known by
// the frame file it serves: the next creation replaces it, one node per
// camera, and a removal ends it.
TEST_F(CameraDevicesTest, AMediaSourceOfAnotherCopyOfTheProgramIsKnownByTheFrameFileItServes) {
    CameraSite copy = site_;
    copy.media_source = own_media_source();
    const struct {
        const char* name;
        bool copy_deleted;
    } cases[] = {{"the copy in its place", false}, {"the copy deleted", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        const std::string replaced = "r" + std::to_string(round), removed = "d" + std::to_string(round++);
        pid_t earlier = 0, left = 0;
        std::string node_name, left_node;
        {
            auto first = create_virtual_camera(copy, replaced, "Orvanta - Copy", kWidth, kHeight, 30);
            auto second = create_virtual_camera(copy, removed, "Orvanta - Left", kWidth, kHeight, 30);
            ASSERT_TRUE(first && (*first)->media_source_pid() && second && (*second)->media_source_pid());
            earlier = *(*first)->media_source_pid();
            left = *(*second)->media_source_pid();
            node_name = (*first)->node_name;
            left_node = (*second)->node_name;
        }
        ASSERT_TRUE(wait_for_node(node_name) && wait_for_node(left_node));
        if (c.copy_deleted)
            std::filesystem::remove(copy.media_source);

        auto again = create_virtual_camera(site_, replaced, "Orvanta - Copy", kWidth, kHeight, 30);
        ASSERT_TRUE(again && (*again)->media_source_pid());
        EXPECT_FALSE((*again)->not_started) << (*again)->not_started->message();
        EXPECT_EQ(logged("Found media source of an earlier run (pid " + std::to_string(earlier) +
                         ") — removing stale camera and retrying"), 1u);
        EXPECT_FALSE(platform::process_alive(earlier));
        EXPECT_TRUE(testing::wait_until([&] { return nodes_named(node_name) == 1; }, kLimit)) << "one node per camera";
        EXPECT_TRUE(remove_virtual_camera_from_system(**again));

        EXPECT_TRUE(remove_scene_camera(site_, removed));
        EXPECT_FALSE(platform::process_alive(left)) << "the removal ends the copy's camera";
        EXPECT_TRUE(cameras_.wait_until_gone(left_node));
        if (c.copy_deleted)
            std::filesystem::copy_file(ODB_MEDIA_SOURCE_PATH, copy.media_source);
    }
}

// A camera whose frame file a media source holds that no look can see (one
// of a run in another pid namespace): no removal and no start-up sweep
// deletes its files, and a removal says it could not end the camera.
TEST_F(CameraDevicesTest, ACameraHeldOutOfSightKeepsItsFilesAndItsRemovalSaysSo) {
    const auto camera = camera_of_key(site_.media_source, site_.folder, "gone-scene");
    for (const auto& file : {camera.frame_file, camera.record, camera.log_file})
        testing::write_file(file, "kept");
    auto held = FrameFileReader::open(camera.frame_file);
    ASSERT_TRUE(held && held->hold_camera());
    auto all_there = [&] {
        return std::ranges::all_of(std::vector{camera.frame_file, camera.record, camera.log_file},
                                   [](const auto& file) { return std::filesystem::exists(file); });
    };

    remove_unowned_cameras(site_, {});
    EXPECT_TRUE(all_there()) << "after the start-up sweep";
    EXPECT_EQ(logged("Removed the files of a camera no scene owns: gone-scene"), 0u);
    auto removal = remove_scene_camera(site_, "gone-scene");
    ASSERT_FALSE(removal) << "a removal that could not end the camera";
    EXPECT_EQ(removal.error().message(), "its frame file is held by a media source this run cannot see");
    EXPECT_TRUE(all_there()) << "after the removal";

    // Let go: the files are the sweep's again.
    held = std::unexpected(Error("let go"));
    remove_unowned_cameras(site_, {});
    EXPECT_FALSE(std::filesystem::exists(camera.frame_file));
    EXPECT_EQ(logged("Removed the files of a camera no scene owns: gone-scene"), 1u);
}

// With no PipeWire server to reach, a creation starts nothing that would
// wait for it: the camera says why it does not run, and an earlier run's
// media source of the camera is kept with no second one beside it.
TEST_F(CameraDevicesTest, WithNoPipeWireServerNoMediaSourceIsStartedAndTheCameraSaysWhy) {
    pid_t earlier = 0;
    std::string kept_node;
    {
        auto device = create_virtual_camera(site_, "kept", "Orvanta - Kept", kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->media_source_pid());
        earlier = *(*device)->media_source_pid();
        kept_node = (*device)->node_name;
    }
    ASSERT_TRUE(wait_for_node(kept_node));
    const std::string remote = cameras_.remote();
    home_.set_env("PIPEWIRE_REMOTE", (home_.root() / "no-server").string());
    std::atomic<bool> creating{true};
    std::atomic<std::size_t> most{0};
    std::thread counter([&] {
        while (creating) {
            most = std::max<std::size_t>(most, media_sources_of(kept_node).size());
            std::this_thread::sleep_for(20ms);
        }
    });
    auto fresh = create_virtual_camera(site_, "fresh", "Orvanta - Fresh", kWidth, kHeight, 30);
    auto again = create_virtual_camera(site_, "kept", "Orvanta - Kept", kWidth, kHeight, 30);
    creating = false;
    counter.join();
    home_.set_env("PIPEWIRE_REMOTE", remote);

    ASSERT_TRUE(fresh && again);
    ASSERT_TRUE((*fresh)->not_started);
    EXPECT_EQ((*fresh)->not_started->message(), "No PipeWire server answers");
    EXPECT_TRUE(media_sources_of((*fresh)->node_name).empty());
    ASSERT_TRUE((*again)->not_started);
    EXPECT_EQ((*again)->media_source_pid(), std::optional<pid_t>(earlier)) << "the earlier one is kept";
    EXPECT_EQ(most.load(), 1u) << "no second media source beside it";
    EXPECT_TRUE(remove_virtual_camera_from_system(**again));
    EXPECT_TRUE(remove_virtual_camera_from_system(**fresh));
    EXPECT_FALSE(platform::process_alive(earlier));
}

// A media source is named by its process: the start time, where known, the
// camera's arguments, the folder as the place it names, and its owner.
TEST_F(CameraDevicesTest, AMediaSourceIsKnownByItsProcessAndItsFolderByThePlaceItNames) {
    std::filesystem::create_symlink(site_.folder.parent_path(), home_.root() / "link");
    const auto spelt = (home_.root() / "link").string() + "//" + site_.folder.filename().string();
    auto camera = camera_of_key(site_.media_source, std::filesystem::path(spelt), "k");
    camera.friendly_name = camera.description = "Orvanta - K";
    camera.width = kWidth;
    camera.height = kHeight;
    camera.fps = 30;
    auto media_source = platform::start_in_own_session(site_.media_source, media_source_arguments(camera),
                                                       site_.folder / "k.log");
    ASSERT_TRUE(media_source);
    cameras_.end_at_the_end(*media_source);
    auto running = media_source_process(*media_source);
    ASSERT_TRUE(running && running->start_time);
    auto here = camera_of_key(site_.media_source, site_.folder, "k");
    auto finding = [&](const MediaSourceProcess& process, const MediaSourceCamera& of) {
        return check_media_source(process, of).finding;
    };
    EXPECT_EQ(finding(*running, here), Finding::ours) << "another spelling of the same folder";
    EXPECT_EQ(finding(*running, camera), Finding::ours);
    EXPECT_EQ(finding({running->pid, std::nullopt}, here), Finding::ours) << "without a start time";
    EXPECT_EQ(finding({running->pid, *running->start_time + 1}, here), Finding::not_ours) << "started at another time";
    EXPECT_EQ(finding(*running, camera_of_key(site_.media_source, site_.folder, "other")), Finding::not_ours)
        << "another camera's";
    EXPECT_EQ(finding(*running, camera_of_key(site_.media_source, home_.root() / "elsewhere", "k")), Finding::not_ours)
        << "another folder's";
    auto found = find_media_sources(site_.media_source, site_.folder);
    ASSERT_TRUE(found.complete);
    ASSERT_EQ(found.found.size(), 1u);
    EXPECT_EQ(found.found[0].key, "k");
    // Removed and made again at the same place: still this folder. The media
    // source writes its record there once its node is listed; the folder is
    // removed only after that, or the record could land in it mid-removal.
    ASSERT_TRUE(wait_for_node(camera.node_name));
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(camera.record); }));
    std::filesystem::remove_all(site_.folder);
    EXPECT_EQ(finding(*running, here), Finding::ours) << "the folder gone";
    std::filesystem::create_directories(site_.folder);
    EXPECT_EQ(finding(*running, here), Finding::ours) << "the folder made again";
    (void)platform::end_process(*media_source, 5s);
}

// Any program of the user may copy a media source's argument vector, argv[0]
// included (exec -a), with a camera's arguments; that makes it no media
// source of ours: the start-up sweep, a creation and a removal leave it
// running, also as the first process of a pid namespace of its own.
TEST_F(CameraDevicesTest, AProcessImitatingAMediaSourceIsNeverEndedAsOne) {
    auto camera = camera_of_key(site_.media_source, site_.folder, "k");
    camera.friendly_name = camera.description = "Orvanta - K";
    camera.width = kWidth;
    camera.height = kHeight;
    camera.fps = 30;
    // A shell that stays a shell (two commands: it does not exec the sleep).
    std::vector<std::string> imitation{"bash", "-c", "exec -a \"$0\" /bin/sh -c 'sleep 600; exit 0' \"$@\""};
    const struct {
        const char* name;
        std::vector<std::string> prefix;
        std::string argv0;
    } cases[] = {
        {"argv[0] the media source's path", {}, site_.media_source.string()},
        {"argv[0] the media source's name", {}, std::string(kMediaSourceName)},
        {"the first process of another pid namespace",
         {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child"},
         site_.media_source.string()},
    };
    std::vector<testing::ChildProcess> running;
    std::vector<pid_t> imitators;
    for (const auto& c : cases) {
        auto argv = c.prefix;
        argv.insert(argv.end(), imitation.begin(), imitation.end());
        argv.push_back(c.argv0);
        for (const auto& argument : media_source_arguments(camera))
            argv.push_back(argument);
        running.emplace_back(argv, home_.root(), home_.root() / "imitation.log");
        // The imitator itself: the shell whose arguments are the copy.
        pid_t imitator = 0;
        testing::wait_until(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                    const auto name = entry.path().filename().string();
                    if (!std::ranges::all_of(name, [](char ch) { return ch >= '0' && ch <= '9'; }))
                        continue;
                    const pid_t pid = std::stoi(name);
                    auto arguments = platform::process_arguments(pid);
                    if (arguments.size() > 3 && arguments[0] == c.argv0 && arguments[1] == "-c" &&
                        std::ranges::find(arguments, camera.frame_file.string()) != arguments.end() &&
                        std::ranges::find(imitators, pid) == imitators.end())
                        imitator = pid;
                }
                return imitator != 0 || !running.back().running();
            },
            kLimit);
        if (imitator == 0 && std::string_view(c.name).starts_with("the first process"))
            continue;  // no pid namespaces for this user here
        ASSERT_NE(imitator, 0) << c.name;
        imitators.push_back(imitator);
    }
    auto all_alive = [&] {
        return std::ranges::all_of(imitators, [](pid_t pid) { return platform::process_alive(pid); });
    };

    auto found = find_media_sources(site_.media_source, site_.folder);
    EXPECT_TRUE(found.complete);
    EXPECT_TRUE(found.found.empty()) << "taken for a media source: pid " << found.found.front().process.pid;
    for (pid_t pid : imitators)
        EXPECT_EQ(check_media_source({pid, std::nullopt}, camera).finding, Finding::not_ours) << pid;

    remove_unowned_cameras(site_, {});
    EXPECT_TRUE(all_alive()) << "after the start-up sweep";
    auto device = create_virtual_camera(site_, "k", "Orvanta - K", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->media_source_pid());
    EXPECT_TRUE(all_alive()) << "after a creation";
    for (pid_t pid : imitators)
        EXPECT_EQ(logged("Found media source of an earlier run (pid " + std::to_string(pid) +
                         ") — removing stale camera and retrying"),
                  0u);
    ASSERT_TRUE(wait_for_node((*device)->node_name));
    const pid_t real = *(*device)->media_source_pid();
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_TRUE(all_alive()) << "after a removal";
    EXPECT_FALSE(platform::process_alive(real)) << "the camera's own media source is ended";
    EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
}

// After the quick restarts the camera is tried again at the long pause, as
// long as it exists, and comes back once its media source starts again.
TEST_F(CameraDevicesTest, AMediaSourceThatKeepsFailingIsTriedAgainAndComesBack) {
    site_.media_source = own_media_source();
    site_.restarts = {.first_pause = 10ms, .long_pause = 300ms};
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->media_source_pid());
    const pid_t first = *(*device)->media_source_pid();
    const auto failing = home_.root() / "failing";
    testing::write_file(failing, "#!/bin/sh\nexit 1\n");
    replace_file(site_.media_source, failing);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(testing::wait_until(
        [&] { return logged("Media source for 'Orvanta - Scene 1' ended; starting it again in 0s (attempt 8)") == 1; },
        kLimit));
    EXPECT_EQ(logged("Media source for 'Orvanta - Scene 1' ended; starting it again in 0s (attempt 5 of 5)"), 1u);
    EXPECT_EQ(logged("Media source for 'Orvanta - Scene 1' keeps ending; it is tried again every 0s"), 1u);

    replace_file(site_.media_source, ODB_MEDIA_SOURCE_PATH);
    EXPECT_TRUE(testing::wait_until(
        [&] {
            auto pid = (*device)->media_source_pid();
            return pid && *pid != first && platform::process_alive(*pid) &&
                   testing::find_pipewire_node(cameras_.remote(), (*device)->node_name).has_value();
        },
        kLimit));
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
}

// Once the program's ending has begun, a media source that ends is left
// ended, and no camera starts one.
TEST_F(CameraDevicesTest, AMediaSourceThatEndsOnceTheEndingBeganIsNotStartedAgain) {
    site_.starts = std::make_shared<MediaSourceStarts>();
    site_.restarts.first_pause = 0ms;
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->media_source_pid());
    const pid_t pid = *(*device)->media_source_pid();
    site_.starts->close();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testing::wait_until(
        [&] { return logged("Media source for 'Orvanta - Scene 1' ended while the program ends; it is not started again") == 1; },
        kLimit));
    EXPECT_EQ(logged("Media source for 'Orvanta - Scene 1' ended; starting it again in 0s (attempt 1 of 5)"), 0u);
    EXPECT_FALSE((*device)->media_source_pid());
    EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));

    auto start = start_camera_and_wait(*site_.starts, *(*device)->camera);
    EXPECT_FALSE(start.process);
    EXPECT_FALSE(start.listed);
}

// A media source that runs but whose node is never listed (its server is
// out of its reach): the camera is kept with it, and says it does not run.
TEST_F(CameraDevicesTest, AMediaSourceWhoseNodeIsNeverListedIsNoStartedCamera) {
    site_.media_source = home_.root() / "bin" / kMediaSourceName;
    std::filesystem::create_directories(site_.media_source.parent_path());
    testing::write_file(site_.media_source,
                        fmt::format("#!/bin/bash\nPIPEWIRE_REMOTE={} exec -a \"$0\" {} \"$@\"\n",
                                    (home_.root() / "no-server").string(), ODB_MEDIA_SOURCE_PATH));
    std::filesystem::permissions(site_.media_source, std::filesystem::perms::owner_all);
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device);
    ASSERT_TRUE((*device)->not_started);
    EXPECT_EQ((*device)->not_started->message(), "Media source start timed out for 'Orvanta - Scene 1' (15s)");
    EXPECT_EQ(logged("Registered persistent virtual camera 'Orvanta - Scene 1' (64x48@30fps)"), 0u);
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_TRUE(media_sources_of((*device)->node_name).empty());
}

// A first start that fails (the folder a file, a link, another user's
// folder; a media source that exits at once): the camera is kept, says
// why, and comes up at the long pause once the cause is gone.
TEST_F(CameraDevicesTest, ACameraWhoseFirstStartFailsIsTriedAgainAndComesUpOnceTheCauseIsGone) {
    site_.media_source = own_media_source();
    site_.restarts = {.first_pause = 10ms, .long_pause = 300ms};
    const auto elsewhere = home_.root() / "elsewhere";
    const auto failing = home_.root() / "failing";
    testing::write_file(failing, "#!/bin/sh\nexit 1\n");
    const struct {
        const char* name;
        std::function<void()> cause, undo;
        std::string why;
    } cases[] = {
        {"the folder a regular file",
         [&] {
             std::filesystem::remove_all(site_.folder);
             testing::write_file(site_.folder, "not a folder");
         },
         [&] { std::filesystem::remove(site_.folder); }, site_.folder.string() + " is not a folder"},
        {"the folder a link",
         [&] {
             std::filesystem::remove_all(site_.folder);
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, site_.folder);
         },
         [&] { std::filesystem::remove(site_.folder); }, site_.folder.string() + " is not a folder"},
        {"another user's folder", [&] { ASSERT_EQ(::chown(site_.folder.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(site_.folder.c_str(), ::geteuid(), ::getegid()), 0); },
         site_.folder.string() + " belongs to another user"},
        {"a media source that exits at once", [&] { replace_file(site_.media_source, failing); },
         [&] { replace_file(site_.media_source, ODB_MEDIA_SOURCE_PATH); }, "Media source reported failure for 'Orvanta - "},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "f" + std::to_string(round++), friendly = "Orvanta - " + id;
        std::filesystem::create_directories(site_.folder);
        c.cause();
        auto device = create_virtual_camera(site_, id, friendly, kWidth, kHeight, 30);
        ASSERT_TRUE(device);
        EXPECT_FALSE((*device)->media_source_pid());
        ASSERT_TRUE((*device)->not_started);
        EXPECT_TRUE((*device)->not_started->message().starts_with(c.why)) << (*device)->not_started->message();
        EXPECT_TRUE(testing::wait_until(
            [&] { return logged("Media source for '" + friendly + "' could not be started yet; it is tried again every 0s") == 1; },
            kLimit));
        c.undo();
        EXPECT_TRUE(testing::wait_until(
            [&] {
                auto pid = (*device)->media_source_pid();
                return pid && platform::process_alive(*pid) &&
                       testing::find_pipewire_node(cameras_.remote(), (*device)->node_name).has_value();
            },
            kLimit));
        EXPECT_EQ(media_sources_of((*device)->node_name).size(), 1u);
        EXPECT_TRUE(remove_virtual_camera_from_system(**device));
        EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
        EXPECT_TRUE(media_sources_of((*device)->node_name).empty());
    }
}

// An earlier run's media source is ended only once its replacement has
// started: a start that fails keeps it, and the camera goes on.
TEST_F(CameraDevicesTest, AnEarlierRunsMediaSourceIsKeptWhenItsReplacementCannotStart) {
    site_.media_source = own_media_source();
    site_.restarts = {.first_pause = 10ms, .long_pause = 300ms};
    const auto failing = home_.root() / "failing";
    testing::write_file(failing, "#!/bin/sh\nexit 1\n");
    const struct {
        const char* name;
        std::function<void()> cause, undo;
    } cases[] = {
        {"a media source that exits at once", [&] { replace_file(site_.media_source, failing); },
         [&] { replace_file(site_.media_source, ODB_MEDIA_SOURCE_PATH); }},
        {"another user's folder", [&] { ASSERT_EQ(::chown(site_.folder.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(site_.folder.c_str(), ::geteuid(), ::getegid()), 0); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "e" + std::to_string(round++), friendly = "Orvanta - " + id;
        pid_t earlier = 0;
        std::string node_name;
        {
            auto device = create_virtual_camera(site_, id, friendly, kWidth, kHeight, 30);
            ASSERT_TRUE(device && (*device)->media_source_pid());
            earlier = *(*device)->media_source_pid();
            node_name = (*device)->node_name;
        }
        ASSERT_TRUE(wait_for_node(node_name));
        c.cause();
        auto device = create_virtual_camera(site_, id, friendly, kWidth, kHeight, 30);
        c.undo();
        ASSERT_TRUE(device);
        EXPECT_EQ((*device)->media_source_pid(), std::optional<pid_t>(earlier));
        EXPECT_EQ(logged("Media source of '" + friendly + "' could not be started anew; the one of the earlier run (pid " +
                         std::to_string(earlier) + ") is kept"),
                  1u);
        EXPECT_TRUE(platform::process_alive(earlier));
        EXPECT_EQ(media_sources_of(node_name), std::vector<pid_t>{earlier});
        EXPECT_TRUE(wait_for_node(node_name));
        EXPECT_FALSE((*device)->not_started);
        // Kept as its own: watched, and ended by the removal.
        EXPECT_TRUE(remove_virtual_camera_from_system(**device));
        EXPECT_FALSE(platform::process_alive(earlier));
        EXPECT_TRUE(cameras_.wait_until_gone(node_name));
    }
}

// A frame thread that cannot be started (no room for its stack): no
// device, and the media source just started for it is ended.
TEST_F(CameraDevicesTest, ACameraWhoseFrameThreadCannotStartLeavesNoMediaSource) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need the address space this takes away";
#else
    // Threads asked for a stack larger than any a finished thread left for
    // reuse, and an address space too small for one. The media source
    // inherits the limit: a reservation of ours, which counts in our space
    // but not in the program it runs, leaves it room.
    pthread_attr_t defaults, large;
    ASSERT_EQ(::pthread_getattr_default_np(&defaults), 0);
    ASSERT_EQ(::pthread_getattr_default_np(&large), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&large, 256u << 20), 0);
    constexpr std::size_t kReserved = std::size_t(2) << 30;
    void* reserved = ::mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    std::uint64_t vm_kib = 0;
    std::istringstream status(testing::read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:"))
            vm_kib = std::stoull(line.substr(7));
    ASSERT_GT(vm_kib, 0u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = (vm_kib + 32 * 1024) * 1024;
    ASSERT_EQ(::pthread_setattr_default_np(&large), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    auto device = create_virtual_camera(site_, "t1", "Orvanta - T1", kWidth, kHeight, 30);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&defaults), 0);
    ::pthread_attr_destroy(&large);
    ::pthread_attr_destroy(&defaults);
    ::munmap(reserved, kReserved);
    ASSERT_FALSE(device);
    EXPECT_TRUE(device.error().message().starts_with("Failed to start the frame processor")) << device.error().message();
    EXPECT_EQ(logged("Media source started for 'Orvanta - T1'"), 1u) << "its media source was started";
    EXPECT_TRUE(testing::wait_until([&] { return media_sources_of("orvanta-vcam.t1").empty(); }, kLimit));
    EXPECT_TRUE(cameras_.wait_until_gone("orvanta-vcam.t1"));
#endif
}

// Where the finder cannot tell at a creation, the camera keeps what it
// is: a removal then keeps the files of the media source that may run,
// and the keeper, once it can tell, takes that one over, never starting
// a second beside it.
TEST_F(CameraDevicesTest, ACreationThatCannotTellKeepsTheFilesAndStartsNoSecondMediaSource) {
    site_.restarts = {.first_pause = 10ms, .long_pause = 300ms};
    pid_t earlier = 0;
    std::string node_name;
    {
        auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->media_source_pid());
        earlier = *(*device)->media_source_pid();
        node_name = (*device)->node_name;
    }
    ASSERT_TRUE(wait_for_node(node_name));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto no_descriptors = [&] {
        rlimit none = saved;
        none.rlim_cur = 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    };
    const auto camera = camera_of_key(site_.media_source, site_.folder, "s1");

    // Cannot tell at the creation, nor at the removal: nothing removed.
    no_descriptors();
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device);
    EXPECT_FALSE(remove_virtual_camera_from_system(**device));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE((*device)->not_started);
    EXPECT_TRUE(platform::process_alive(earlier));
    for (const auto& file : {camera.frame_file, camera.record, camera.log_file})
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(media_sources_of(node_name), std::vector<pid_t>{earlier});

    // Cannot tell at the creation only: the keeper looks again and keeps
    // the one that runs.
    no_descriptors();
    auto again = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(testing::wait_until([&] { return (*again)->media_source_pid() == std::optional<pid_t>(earlier); }, kLimit));
    EXPECT_EQ(logged("Media source of 'Orvanta - Scene 1' found running (pid " + std::to_string(earlier) + "); it is kept"),
              1u);
    EXPECT_EQ(media_sources_of(node_name), std::vector<pid_t>{earlier});
    EXPECT_TRUE(remove_virtual_camera_from_system(**again));
    EXPECT_FALSE(platform::process_alive(earlier));
    EXPECT_TRUE(cameras_.wait_until_gone(node_name));
    EXPECT_FALSE(std::filesystem::exists(camera.frame_file));
}

// The start-up sweep works only inside a folder the folder rule allows:
// a link at the camera folder leads it nowhere.
TEST_F(CameraDevicesTest, TheStartUpSweepNeverFollowsALinkAtTheCameraFolder) {
    const auto videos = home_.root() / "Videos";
    std::filesystem::create_directories(videos / "frame-x.bin.set-aside-1");
    const std::map<std::string, std::string> kept{{"camera-2024.pid", "1 not a record\n"},
                                                  {"camera-notes.log", "notes\n"},
                                                  {"frame-001.bin", "pictures"},
                                                  {"frame-x.bin.set-aside-1/inside", "inside"}};
    for (const auto& [name, bytes] : kept)
        testing::write_file(videos / name, bytes);
    std::filesystem::remove_all(site_.folder);
    std::filesystem::create_directory_symlink(videos, site_.folder);
    remove_unowned_cameras(site_, {});
    for (const auto& [name, bytes] : kept)
        EXPECT_EQ(testing::read_file(videos / name), bytes) << name;
    EXPECT_EQ(logged("The camera folder is not used: " + site_.folder.string() + " is not a folder; nothing in it is removed"),
              1u);

    // The removal of a camera keeps to the same rule.
    auto camera = camera_of_key(site_.media_source, site_.folder, "001");
    VirtualCameraDevice device;
    device.files = {camera.frame_file};
    EXPECT_TRUE(remove_virtual_camera_from_system(device));
    EXPECT_EQ(testing::read_file(videos / "frame-001.bin"), "pictures");
}

// A record's temporary that a killed media source left is swept at start,
// of a scene's camera and of one no scene owns; one being written (fresh,
// or locked) stays.
TEST_F(CameraDevicesTest, TheStartUpSweepRemovesTheRecordTemporariesAnEndedMediaSourceLeft) {
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    auto temporary = [&](const std::string& key, const char* digits) {
        auto path = site_.folder / (".camera-" + key + ".pid." + digits + ".tmp");
        testing::write_file(path, "1 orvanta-vcam." + key + "\n");
        return path;
    };
    const auto owned = temporary("a", "0123456789abcdef"), unowned = temporary("gone", "fedcba9876543210");
    const auto fresh = temporary("a", "00000000000000ff");
    const auto locked = temporary("a", "0000000000000aaa");
    for (const auto& path : {owned, unowned, locked})
        std::filesystem::last_write_time(path, old_time);
    FileDescriptor lock(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const auto other = site_.folder / ".notes.0123456789abcdef.tmp";
    testing::write_file(other, "not ours");
    std::filesystem::last_write_time(other, old_time);

    // A lock is held by an open file: the sweep's own open meets ours.
    remove_unowned_cameras(site_, {"a"});
    EXPECT_FALSE(std::filesystem::exists(owned));
    EXPECT_FALSE(std::filesystem::exists(unowned));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(locked));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// No descriptor left: no pidfd can be opened, so whether the media source
// runs cannot be told. Nothing is started beside it, nothing removed.
TEST_F(CameraDevicesTest, WhereNoLookCanBeMadeAWatchStartsNothingAndARemovalRemovesNothing) {
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->camera && (*device)->media_source_pid());
    const pid_t pid = *(*device)->media_source_pid();
    const auto node_name = (*device)->node_name;
    ASSERT_TRUE(wait_for_node(node_name));
    auto process = media_source_process(pid);
    ASSERT_TRUE(process);
    std::shared_ptr<MediaSourceKeeper> watcher;
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        none.rlim_cur = 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        // A watch that begins now, and a removal.
        watcher = std::make_shared<MediaSourceKeeper>(*(*device)->camera, *process, site_.starts, site_.restarts);
        watcher->start_watching();
        const bool unsure = testing::wait_until(
            [&] {
                return logged("Could not tell whether the media source for 'Orvanta - Scene 1' (pid " +
                              std::to_string(pid) + ") still runs; asking again") == 1;
            },
            kLimit);
        EXPECT_FALSE(remove_virtual_camera_from_system(**device));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(unsure);
    }
    EXPECT_EQ(logged("Could not tell whether the media source (pid " + std::to_string(pid) +
                     ") still runs; its files are kept"), 1u);
    EXPECT_EQ(watcher->pid(), std::optional<pid_t>(pid)) << "the watch still takes it for running";
    (void)watcher->retire();
    EXPECT_TRUE(platform::process_alive(pid));
    const auto& camera = *(*device)->camera;
    for (const auto& file : {camera.frame_file, camera.record, camera.log_file})
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(media_sources_of(node_name), std::vector<pid_t>{pid});
    EXPECT_EQ(logged("Media source had already ended (pid " + std::to_string(pid) + ")"), 0u);
}

// Whatever stands at the log or at the temporary an earlier version wrote
// its record through, at the start and while the camera runs, no start and
// no restart is held back, and no link is followed.
TEST_F(CameraDevicesTest, OddFilesAtTheLogOrTheRecordsTemporaryHoldBackNoStartAndNoRestart) {
    const auto target = home_.root() / "precious.txt";
    const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    testing::write_file(target, lines);
    auto fifo = [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    auto link = [&](const std::filesystem::path& path) { std::filesystem::create_symlink(target, path); };
    const struct {
        const char* name;
        const char* suffix;
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"a FIFO at the log", ".log", fifo},
        {"a link at the log", ".log", link},
        {"a FIFO at the record's temporary", ".pid.new", fifo},
        {"a link at the record's temporary", ".pid.new", link},
        {"a folder with something in it at the log", ".log",
         [](const std::filesystem::path& path) {
             std::filesystem::create_directories(path);
             testing::write_file(path / "inside", "x");
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scene = "odd" + std::to_string(round++);
        const auto odd = site_.folder / ("camera-" + scene + c.suffix);
        c.make(odd);
        auto device = create_virtual_camera(site_, scene, "Orvanta - " + scene, kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->media_source_pid());
        ASSERT_TRUE(wait_for_node((*device)->node_name));
        // Again while it runs, then its media source ends.
        std::filesystem::remove_all(odd);
        c.make(odd);
        const pid_t pid = *(*device)->media_source_pid();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(testing::wait_until(
            [&] {
                auto now = (*device)->media_source_pid();
                return now && *now != pid && logged("Media source started for 'Orvanta - " + scene + "'") == 2;
            },
            kLimit));
        EXPECT_TRUE(wait_for_node((*device)->node_name));
        EXPECT_EQ(testing::read_file(target), lines) << "a link was followed";
        EXPECT_TRUE(remove_virtual_camera_from_system(**device));
        EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
        for (const auto& entry : std::filesystem::directory_iterator(site_.folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with("camera-" + scene)) << entry.path();
    }
}

// The camera folder removed while the camera runs (a cleanup tool, a user
// tidying up): the next start makes it again.
TEST_F(CameraDevicesTest, AMediaSourceWhoseFolderWasRemovedIsStartedAgainInTheFolderMadeAgain) {
    auto device = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(device && (*device)->media_source_pid());
    ASSERT_TRUE(wait_for_node((*device)->node_name));
    std::filesystem::remove_all(site_.folder);
    const pid_t pid = *(*device)->media_source_pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testing::wait_until(
        [&] {
            auto now = (*device)->media_source_pid();
            return now && *now != pid && logged("Media source started for 'Orvanta - Scene 1'") == 2;
        },
        kLimit));
    EXPECT_TRUE(wait_for_node((*device)->node_name));
    struct stat folder{};
    ASSERT_EQ(::stat(site_.folder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(remove_virtual_camera_from_system(**device));
    EXPECT_TRUE(cameras_.wait_until_gone((*device)->node_name));
}

// Readiness comes down the pipe: a media source that cannot write its
// record is still started, and one that ends first is a failure at once.
TEST_F(CameraDevicesTest, AStartWaitsForTheMediaSourcesWordNotForItsRecord) {
    auto camera = camera_of_key(site_.media_source, site_.folder, "k");
    camera.friendly_name = "Orvanta - K";
    camera.description = "Orvanta - K";
    camera.width = kWidth;
    camera.height = kHeight;
    camera.fps = 30;
    camera.record = home_.root() / "no-such-folder" / "camera-k.pid";
    auto started = start_camera_and_wait(*site_.starts, camera);
    ASSERT_TRUE(started.process);
    cameras_.end_at_the_end(started.process->pid);
    EXPECT_TRUE(started.listed);
    EXPECT_EQ(logged("Media source started for 'Orvanta - K'"), 1u);
    EXPECT_TRUE(wait_for_node(camera.node_name));
    (void)platform::end_process(started.process->pid, 5s);

    camera.program = "/bin/true";
    auto failed = start_camera_and_wait(*site_.starts, camera);
    EXPECT_FALSE(failed.process);
    ASSERT_FALSE(failed.listed);
    EXPECT_EQ(failed.listed.error().message(), "Media source reported failure for 'Orvanta - K'");
    EXPECT_EQ(logged("Media source reported failure for 'Orvanta - K'"), 1u);
}

// Another spelling of the same folder at the next start (the runtime
// folder through a link, a doubled slash) finds the same media sources;
// and the start-up sweep finds the unowned ones by process, record or not.
TEST_F(CameraDevicesTest, MediaSourcesAreFoundByProcessWhateverTheFolderIsCalledAndWhateverItsRecords) {
    // The runtime folder through a link, and a doubled slash.
    std::filesystem::create_symlink(site_.folder.parent_path(), home_.root() / "runtime-link");
    CameraSite spelt = site_;
    spelt.folder = std::filesystem::path((home_.root() / "runtime-link").string() + "//" +
                                         site_.folder.filename().string());
    pid_t earlier = 0;
    std::string node_name;
    {
        auto device = create_virtual_camera(spelt, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->media_source_pid());
        earlier = *(*device)->media_source_pid();
        node_name = (*device)->node_name;
    }
    auto again = create_virtual_camera(site_, "s1", "Orvanta - Scene 1", kWidth, kHeight, 30);
    ASSERT_TRUE(again && (*again)->media_source_pid());
    EXPECT_EQ(logged("Found media source of an earlier run (pid " + std::to_string(earlier) +
                     ") — removing stale camera and retrying"), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return nodes_named(node_name) == 1; }, kLimit)) << "one node per camera";
    EXPECT_EQ(media_sources_of(node_name).size(), 1u);

    // Left by an earlier run, its record lost; and something set aside.
    pid_t unowned = 0;
    {
        auto device = create_virtual_camera(site_, "gone", "Orvanta - Gone", kWidth, kHeight, 30);
        ASSERT_TRUE(device && (*device)->media_source_pid());
        unowned = *(*device)->media_source_pid();
    }
    std::filesystem::remove(site_.folder / "camera-gone.pid");
    const auto aside = site_.folder / "camera-s1.pid.set-aside-1";
    std::filesystem::create_directories(aside / "inside");
    remove_unowned_cameras(site_, {"s1"});
    EXPECT_EQ(logged("Ended the media source of a camera no scene owns (pid " + std::to_string(unowned) + ")"), 1u);
    EXPECT_FALSE(platform::process_alive(unowned));
    EXPECT_FALSE(std::filesystem::exists(site_.folder / "frame-gone.bin"));
    EXPECT_FALSE(std::filesystem::exists(site_.folder / "camera-gone.log"));
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(platform::process_alive(*(*again)->media_source_pid())) << "an owned camera is kept";
    EXPECT_TRUE(remove_virtual_camera_from_system(**again));
    EXPECT_TRUE(cameras_.wait_until_gone(node_name));
    EXPECT_TRUE(media_sources_of(node_name).empty());
}

TEST_F(CameraDevicesTest, SupportNeedsAServerAndTheMediaSource) {
    const auto build_folder = std::filesystem::path(ODB_MEDIA_SOURCE_PATH).parent_path();
    auto supported = check_virtualcam_support_in(build_folder);
    EXPECT_TRUE(supported.supported);
    EXPECT_EQ(supported.driver.rfind("PipeWire ", 0), 0u) << supported.driver;
    EXPECT_EQ(virtualcam_support_json(supported),
              R"({"supported":true,"driver":")" + supported.driver +
                  R"(","message":"PipeWire camera support is active. No additional software required.","install_url":""})");

    home_.set_env("PIPEWIRE_REMOTE", (home_.root() / "no-such-socket").string());
    auto no_server = check_virtualcam_support_in(build_folder);
    EXPECT_FALSE(no_server.supported);
    EXPECT_EQ(no_server.driver, "");
    EXPECT_EQ(no_server.message, "Virtual camera output requires a running PipeWire server.");
}

TEST_F(CameraDevicesTest, RegistrationChecksTheMediaSourceAnswersWithThisVersion) {
    const auto folder = home_.root() / "bin";
    std::filesystem::create_directories(folder);
    if (auto dev = find_media_source(folder)) {
        // Debug builds also look where the build put it.
        EXPECT_TRUE(std::filesystem::equivalent(*dev, ODB_MEDIA_SOURCE_PATH));
    } else {
        auto missing = register_media_source_in(folder);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(),
                  "orvanta-vcam-source not found next to exe (" + folder.string() + ") or in dev build path");
        EXPECT_FALSE(check_virtualcam_support_in(folder).supported);
    }
    testing::write_file(folder / "orvanta-vcam-source", "#!/bin/sh\necho orvanta-vcam-source 0.9\n");
    std::filesystem::permissions(folder / "orvanta-vcam-source", std::filesystem::perms::owner_all);
    auto old = register_media_source_in(folder);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message(), std::string("Media source version mismatch: expected 'orvanta-vcam-source ") +
                                         kVersion + "', got 'orvanta-vcam-source 0.9'");

    auto real = register_media_source_in(std::filesystem::path(ODB_MEDIA_SOURCE_PATH).parent_path());
    ASSERT_TRUE(real) << real.error().message();
}

TEST(FrameBufferKind, SignatureFirstThenRawOnlyWhenLongEnough) {
    const std::uint32_t w = 16, h = 16;  // raw RGBA: 1024 bytes
    auto noisy = random_rgba(w, h, 9);
    auto jpeg = encode_jpeg(noisy, w, h);
    ASSERT_GT(jpeg.size(), static_cast<std::size_t>(w) * h * 4) << "a JPEG longer than a raw picture";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        FrameBufferKind kind;
    };
    const Case cases[] = {
        {"small PNG", encode_png(noisy, w, h), FrameBufferKind::png},
        {"JPEG longer than raw", jpeg, FrameBufferKind::jpeg},
        {"raw of the camera's size", noisy, FrameBufferKind::raw_rgba},
        {"raw a byte short", std::vector<std::uint8_t>(noisy.begin(), noisy.end() - 1), FrameBufferKind::unknown},
        {"raw, longer", std::vector<std::uint8_t>(5000, 1), FrameBufferKind::raw_rgba},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_frame_buffer(c.bytes, w, h), c.kind) << c.name;
}

TEST(ImageDecode, RefusesASizeOver16384BeforeDecoding) {
    // A PNG whose header declares 20000 x 1 pixels.
    auto wide_png = encode_png(std::vector<std::uint8_t>(20000 * 4, 200), 20000, 1);
    auto png = decode_png(wide_png);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message(), "image of 20000x1 pixels is larger than 16384 in a dimension");
    auto wide_jpeg = encode_jpeg(std::vector<std::uint8_t>(16385 * 8 * 4, 90), 16385, 8);
    auto jpeg = decode_jpeg(wide_jpeg);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().message(), "image of 16385x8 pixels is larger than 16384 in a dimension");
    // At the bound, it decodes.
    auto edge = decode_png(encode_png(std::vector<std::uint8_t>(16384 * 4, 7), 16384, 1));
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ(edge->width, 16384u);
}

class FrameProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame_file_ = home_.root() / "frame.bin";
        auto writer = open_shared_frame_file(frame_file_, w_, h_, 30);
        ASSERT_TRUE(writer);
        cell_ = std::make_shared<FrameWriterCell>(std::move(*writer));
        thread_ = std::thread([this] {
            thread_id_ = static_cast<pid_t>(::gettid());
            run_frame_processor(stop_, pending_, cell_);
        });
    }
    void TearDown() override {
        stop_frame_processor(*stop_, *pending_);
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t sequence() {
        auto reader = FrameFileReader::open(frame_file_);
        return reader ? reader->header()->sequence : 0;
    }

    const std::uint32_t w_ = 16, h_ = 16;
    testing::TempHome home_;
    log::ScopedCapture capture_;
    std::filesystem::path frame_file_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PendingFrameSlot> pending_ = std::make_shared<PendingFrameSlot>();
    std::shared_ptr<FrameWriterCell> cell_;
    std::thread thread_;
    std::atomic<pid_t> thread_id_{0};
};

TEST_F(FrameProcessorTest, DecodesALargeJpegAndTakesASmallCamerasRawPicture) {
    // A raw picture of a small camera (far under a megabyte) is written as it is.
    auto raw = random_rgba(w_, h_, 21);
    pending_->set(raw);
    auto slot = wait_for_live_slot(frame_file_, 0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, nv12_of(raw, w_, h_));

    // A JPEG longer than the raw picture is still decoded (within JPEG's
    // loss); of the camera's size, it goes from its own planes to NV12.
    auto jpeg = encode_jpeg(random_rgba(w_, h_, 22), w_, h_);
    ASSERT_GT(jpeg.size(), raw.size());
    PlanarJpegDecoder planar;
    auto planes = planar.decode(jpeg, w_, h_);
    ASSERT_TRUE(planes);
    std::vector<std::uint8_t> planar_nv12(nv12_size(w_, h_));
    ycbcr_to_nv12_scalar(*planes, planar_nv12.data());
    pending_->set(jpeg);
    auto jpeg_slot = wait_for_live_slot(frame_file_, 1);
    ASSERT_TRUE(jpeg_slot);
    EXPECT_EQ(*jpeg_slot, planar_nv12);

    // A larger one is refused; a smaller one decodes, and is too short for
    // push_frame. Neither is written.
    pending_->set(encode_jpeg(random_rgba(2 * w_, h_ / 2, 23), 2 * w_, h_ / 2));
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return capture_->contains(log::Level::warn, kTarget,
                                      "frame processor: decode failed: image of 32x8 pixels is larger than the "
                                      "camera's 16x16");
        },
        kLimit));
    pending_->set(encode_jpeg(random_rgba(w_, h_ / 2, 24), w_, h_ / 2));
    EXPECT_TRUE(testing::wait_until(
        [&] { return capture_->contains(log::Level::warn, kTarget, "push_frame: RGBA buffer too small (512 < 1024)"); },
        kLimit));
    EXPECT_EQ(sequence(), 2u);
}

// The JPEG's start-of-frame and the PNG's header made to declare another
// size (the PNG's check sum made anew), so a few bytes claim a large picture.
std::vector<std::uint8_t> jpeg_declaring(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    return jpeg;
}

std::vector<std::uint8_t> png_declaring(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {  // "IHDR" and its 13 bytes
        crc ^= png[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put(29, ~crc);
    return png;
}

long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(FrameProcessorTest, APictureDeclaringMoreThanTheCamerasSizeIsRefusedBeforeItsPixels) {
    const auto tiny = random_rgba(8, 8, 31);
    const auto peak_before = peak_resident_kib();
    // Two sizes: warnings of one kind for one camera are folded, the second
    // told with the count at the window's end.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string logged;
    };
    const Case cases[] = {
        {"JPEG", jpeg_declaring(encode_jpeg(tiny, 8, 8), 16384, 16384),
         "frame processor: decode failed: image of 16384x16384 pixels is larger than the camera's 16x16"},
        {"PNG", png_declaring(encode_png(tiny, 8, 8), 16384, 16383),
         "frame processor: decode failed: image of 16384x16383 pixels is larger than the camera's 16x16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 1000u);
        pending_->set(c.bytes);
        EXPECT_TRUE(testing::wait_until([&] {
            return std::ranges::any_of(capture_->records(), [&](const log::Record& r) {
                return r.level == log::Level::warn && r.target == kTarget && r.text.starts_with(c.logged);
            });
        }, kLimit));
    }
    EXPECT_EQ(sequence(), 0u);
    // A gigabyte of pixels would show in the peak.
    EXPECT_LT(peak_resident_kib() - peak_before, 256 * 1024);
}

TEST_F(FrameProcessorTest, RawPicturesOfTheCamerasSizeThatLookEncodedAreTakenAsRaw) {
    const std::vector<std::uint8_t> jpeg_start = {0xFF, 0xD8, 0xFF};
    const std::vector<std::uint8_t> png_start = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::uint64_t written = 0;
    for (const auto* start : {&jpeg_start, &png_start}) {
        auto raw = random_rgba(w_, h_, 40 + static_cast<std::uint32_t>(written));
        std::copy(start->begin(), start->end(), raw.begin());
        pending_->set(raw);
        auto slot = wait_for_live_slot(frame_file_, written++);
        ASSERT_TRUE(slot);
        EXPECT_EQ(*slot, nv12_of(raw, w_, h_));
    }
    // One byte longer, it is an encoded picture that failed.
    auto longer = random_rgba(w_, h_, 50);
    std::copy(jpeg_start.begin(), jpeg_start.end(), longer.begin());
    longer.push_back(0);
    pending_->set(longer);
    EXPECT_TRUE(testing::wait_until(
        [&] {
            for (const auto& record : capture_->records())
                if (record.level == log::Level::warn && record.text.starts_with("frame processor: decode failed: JPEG"))
                    return true;
            return false;
        },
        kLimit));
    EXPECT_EQ(sequence(), written);
}

// Voluntary context switches of one thread of this process.
std::optional<long> wakeups_of(pid_t thread) {
    std::ifstream status(fmt::format("/proc/self/task/{}/status", thread));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return std::nullopt;
}

TEST_F(FrameProcessorTest, AnIdleFrameThreadSleepsUntilAPictureComes) {
    ASSERT_TRUE(testing::wait_until([&] { return thread_id_.load() != 0; }, kLimit));
    const pid_t thread = thread_id_.load();
    // Settled: asleep on the slot.
    ASSERT_TRUE(testing::wait_until(
        [&] { return testing::read_file(fmt::format("/proc/self/task/{}/stat", thread)).find(") S ") != std::string::npos; },
        kLimit));
    auto before = wakeups_of(thread);
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(300ms);
    auto after = wakeups_of(thread);
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *before, 2) << "an idle camera's thread woke up";
    // A picture is taken at once.
    auto raw = random_rgba(w_, h_, 60);
    pending_->set(raw);
    auto slot = wait_for_live_slot(frame_file_, 0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, nv12_of(raw, w_, h_));
}

TEST_F(FrameProcessorTest, DropsWhatItCannotDecodeAndGoesOn) {
    auto decode_failures = [&] {
        std::vector<std::string> texts;
        for (const auto& record : capture_->records())
            if (record.level == log::Level::warn && record.target == kTarget &&
                record.text.starts_with("frame processor: decode failed: "))
                texts.push_back(record.text);
        return texts;
    };
    pending_->set(std::vector<std::uint8_t>(100, 3));
    ASSERT_TRUE(testing::wait_until([&] { return decode_failures().size() == 1; }, kLimit));
    EXPECT_EQ(decode_failures()[0],
              "frame processor: decode failed: not a PNG or JPEG picture, and too short for raw RGBA");
    auto broken_png = encode_png(random_rgba(w_, h_, 1), w_, h_);
    broken_png.resize(broken_png.size() / 2);
    pending_->set(broken_png);
    ASSERT_TRUE(testing::wait_until([&] { return decode_failures().size() == 2; }, kLimit));
    EXPECT_EQ(sequence(), 0u);
    auto picture = random_rgba(w_, h_, 2);
    pending_->set(encode_png(picture, w_, h_));
    auto slot = wait_for_live_slot(frame_file_, 0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, nv12_of(picture, w_, h_));
}

}  // namespace
}  // namespace odb::vcam
