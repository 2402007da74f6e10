// The media source program against a private PipeWire daemon: what a
// consumer lists and receives.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "core/version.h"
#include "support/held_threads.h"
#include "support/pipewire_cameras.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "vcam/frames/frame_cells.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/nv12.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
using testing::HeldThreads;
using testing::PipeWireFrameReader;
using testing::threads_of;
using testing::VideoFormat;

// Small frames keep every comparison cheap: NV12 at 64x48 is 3072 luma bytes plus 1536 interleaved
// chroma bytes. The node name and friendly name here are the ones passed to the media source, and
// tests look the node up by them.
constexpr std::uint32_t kWidth = 64, kHeight = 48;
constexpr auto kLimit = 30s;
constexpr char kNodeName[] = "orvanta-vcam.test-scene";
constexpr char kFriendlyName[] = "Orvanta - Scene 1";

// The same seed gives the same picture, so a test can push it and compare the consumer's frames
// against nv12_of of the very same bytes.
std::vector<std::uint8_t> random_rgba(std::uint32_t seed) { return testing::random_rgba(kWidth, kHeight, seed); }
std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba) { return testing::nv12_of(rgba, kWidth, kHeight); }
using testing::push_until_seen;

// Every pixel gets the same colour with full alpha. The loop steps four bytes at a time over the
// 64*48*4 buffer.
std::vector<std::uint8_t> solid_rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

// A server that takes every connection and closes it at once: each of the
// media source's attempts fails the way a lost server does, one accept each.
class ClosingServer {
public:
    // bind and listen both have to succeed for listening() to be true; a failure in either leaves
    // the server unusable, and the test asserts on that before relying on it.
    explicit ClosingServer(const std::filesystem::path& socket_path) : path_(socket_path) {
        listener_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strncpy copies at most one byte fewer than sun_path holds, so the zeroed address keeps a
        // terminating null. A longer path is cut short rather than overrunning the buffer.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        listening_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_.get(), 16) == 0;
    }
    ~ClosingServer() { close(); }

    bool listening() const { return listening_; }
    // Takes one connection and closes it; false when none came within `limit`.
    bool refuse_one(std::chrono::milliseconds limit) {
        // poll waits on the listener for up to `limit`; any result other than one ready
        // descriptor, whether a timeout or an error, counts as no connection.
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return false;
        // The accepted descriptor closes when `connection` goes out of scope at return, so each
        // call ends exactly one of the media source's connection attempts.
        FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return connection.get() >= 0;
    }
    // Replacing the listener closes it, and removing the socket file frees the path so that a link
    // to the real daemon can take its place. A missing file is ignored, so calling this again from
    // the destructor does no harm.
    void close() {
        listener_ = FileDescriptor();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

private:
    std::filesystem::path path_;
    FileDescriptor listener_;
    bool listening_ = false;
};

// Each test gets its own home and PipeWire daemon. SetUp makes the frame file the media source
// reads, and the test pushes pictures into it through cell_.
class MediaSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        frame_file_ = home_.root() / "frame-test.bin";
        record_ = home_.root() / "camera-test.pid";
        // The frame file must exist at the fixture's size before the media source starts. The
        // writer is moved into a FrameWriterCell so that pushes go through with_writer.
        auto writer = open_shared_frame_file(frame_file_, kWidth, kHeight, 30);
        ASSERT_TRUE(writer) << writer.error().message();
        cell_ = std::make_unique<FrameWriterCell>(std::move(*writer));
    }

    // The media source is told its frame file, names, size, frame rate and where to write its
    // ready record; `extra` appends options such as the give-up time. Its output goes to
    // source.log, which failing assertions print.
    void start_media_source(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{ODB_MEDIA_SOURCE_PATH, "--frame-file", frame_file_.string(), "--name",
                                      kFriendlyName, "--node-name", kNodeName, "--width", std::to_string(kWidth),
                                      "--height", std::to_string(kHeight), "--fps", "30", "--ready-record",
                                      record_.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        source_ = testing::ChildProcess(argv, home_.root(), home_.root() / "source.log");
        ASSERT_TRUE(source_.started());
    }

    std::optional<testing::PipeWireNode> wait_for_node() { return cameras_.wait_for_node(kNodeName); }
    std::unique_ptr<PipeWireFrameReader> reader(VideoFormat format = VideoFormat::nv12) {
        return cameras_.consumer(kNodeName, format);
    }

    void push(const std::vector<std::uint8_t>& rgba) {
        cell_->with_writer([&](SharedFrameWriter& writer) { push_frame(writer, rgba); });
    }

    std::string source_log() { return testing::read_file(home_.root() / "source.log"); }

    testing::TempHome home_;
    testing::PipeWireCameras cameras_{home_};
    std::filesystem::path frame_file_;
    std::filesystem::path record_;
    std::unique_ptr<FrameWriterCell> cell_;
    // pending_ is handed only to push_placeholder_frame, together with cell_.
    PendingFrameSlot pending_;
    testing::ChildProcess source_;
};

TEST_F(MediaSourceTest, ConsumersListItAsACameraWithItsFriendlyName) {
    start_media_source();
    auto node = wait_for_node();
    ASSERT_TRUE(node) << source_log();
    EXPECT_EQ(node->property("media.class"), "Video/Source");
    EXPECT_EQ(node->property("media.role"), "Camera");
    EXPECT_EQ(node->property("node.description"), kFriendlyName);
    // Once listed, the record names the media source's pid and node.
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(record_); }, kLimit));
    // The record's text is the media source's pid, a space, the node name, and a newline.
    EXPECT_EQ(testing::read_file(record_), std::to_string(source_.pid()) + " " + kNodeName + "\n");
}

TEST_F(MediaSourceTest, APushedPictureArrivesByteExact) {
    start_media_source();
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected()) << source_log();
    auto picture = random_rgba(7);
    auto expected = nv12_of(picture);
    EXPECT_TRUE(push_until_seen(*consumer, [&] { push(picture); }, expected)) << source_log();
    EXPECT_EQ(consumer->width(), kWidth);
    EXPECT_EQ(consumer->height(), kHeight);
}

TEST_F(MediaSourceTest, ShowsBlackBeforeAnyPlaceholder) {
    start_media_source();
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected());
    // In NV12 black is all chroma bytes at 128 and all luma bytes at 16; the memset overwrites
    // only the leading width*height luma bytes.
    std::vector<std::uint8_t> black(nv12_size(kWidth, kHeight), 128);
    std::memset(black.data(), 16, static_cast<std::size_t>(kWidth) * kHeight);
    EXPECT_TRUE(consumer->wait_for_frame([&](const auto& frame) { return frame == black; }, kLimit));
}

TEST_F(MediaSourceTest, FallsBackToThePlaceholderWhenLivePicturesStop) {
    start_media_source();
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected());
    auto placeholder = random_rgba(1);
    auto live = random_rgba(2);
    // The placeholder is shown first. A live picture then takes over, and when live pushes stop
    // the consumer has to see the placeholder come back without it being pushed again.
    push_placeholder_frame(*cell_, pending_, placeholder);
    auto placeholder_nv12 = nv12_of(placeholder);
    ASSERT_TRUE(consumer->wait_for_frame([&](const auto& frame) { return frame == placeholder_nv12; }, kLimit));
    auto live_nv12 = nv12_of(live);
    ASSERT_TRUE(push_until_seen(*consumer, [&] { push(live); }, live_nv12));
    // No further live picture: after about 3 s the placeholder by itself.
    EXPECT_TRUE(consumer->wait_for_frame([&](const auto& frame) { return frame == placeholder_nv12; }, kLimit));
}

TEST_F(MediaSourceTest, AFrameFileShortenedWhilePicturesFlowEndsNeitherProgramNorMediaSource) {
    start_media_source();
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected()) << source_log();
    std::atomic<bool> flowing = true;
    // The writer thread keeps pushing one of eight pictures (seed % 8) every 2 ms until the
    // resizing below is done, so both sides touch the file while it shrinks.
    std::thread pictures([&] {
        for (std::uint32_t seed = 100; flowing; ++seed) {
            push(random_rgba(seed % 8));
            std::this_thread::sleep_for(2ms);
        }
    });
    // Shortened to nothing and to half, again and again, while both sides
    // read and write it.
    const auto full = frame_file_size(kWidth, kHeight);
    // Even rounds truncate the file to zero and odd rounds to half its full size: 300 changes
    // about 1 ms apart. The media source must still be running afterwards and must carry a fresh
    // picture through.
    for (int round = 0; round < 300; ++round) {
        std::filesystem::resize_file(frame_file_, round % 2 == 0 ? 0 : full / 2);
        std::this_thread::sleep_for(1ms);
    }
    flowing = false;
    pictures.join();
    EXPECT_TRUE(source_.running()) << source_log();
    auto picture = random_rgba(77);
    EXPECT_TRUE(push_until_seen(*consumer, [&] { push(picture); }, nv12_of(picture))) << source_log();
    EXPECT_TRUE(source_.running());
}

TEST_F(MediaSourceTest, AFifoWhereTheFrameFileBelongsHoldsNothingAndIsMadeAnew) {
    // The regular frame file is replaced by a FIFO with the same name. The node must still appear
    // and the log must name the FIFO, so opening it has not blocked the media source.
    std::filesystem::remove(frame_file_);
    ASSERT_EQ(::mkfifo(frame_file_.c_str(), 0600), 0);
    start_media_source();
    // Not held in open(): its node is listed, showing black.
    ASSERT_TRUE(wait_for_node()) << source_log();
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return source_log().find("orvanta-vcam-source: cannot read the frame file: " + frame_file_.string() +
                                     " is not a regular file") != std::string::npos;
        },
        kLimit))
        << source_log();
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected()) << source_log();
    // The writer makes the file anew; the media source finds it.
    auto picture = random_rgba(9);
    // Pushing through the writer turns the path back into a regular file; symlink_status checks
    // the path itself, and the log must show the media source reading the file again.
    EXPECT_TRUE(push_until_seen(*consumer, [&] { push(picture); }, nv12_of(picture))) << source_log();
    EXPECT_EQ(std::filesystem::symlink_status(frame_file_).type(), std::filesystem::file_type::regular);
    EXPECT_NE(source_log().find("orvanta-vcam-source: reading the frame file " + frame_file_.string() + " again"),
              std::string::npos);
}

// expected builds the exact bytes a consumer of `format` should get for a frame of one solid Y, U,
// V colour.
struct FormatCase {
    VideoFormat format;
    std::vector<std::uint8_t> (*expected)(std::uint8_t y, std::uint8_t u, std::uint8_t v);
};

TEST_F(MediaSourceTest, OffersYuy2AndI420BesideNv12) {
    const FormatCase cases[] = {
        {VideoFormat::yuy2,
         [](std::uint8_t y, std::uint8_t u, std::uint8_t v) {
             std::vector<std::uint8_t> out;
             // YUY2 packs two pixels into four bytes {Y, U, Y, V}, so 64*48/2 = 1536 groups make
             // 6144 bytes.
             for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight / 2; ++i)
                 out.insert(out.end(), {y, u, y, v});
             return out;
         }},
        {VideoFormat::i420,
         [](std::uint8_t y, std::uint8_t u, std::uint8_t v) {
             // I420 is a full 3072-byte Y plane followed by separate U and V planes of a quarter
             // of that each, 768 bytes apiece.
             const std::size_t pixels = static_cast<std::size_t>(kWidth) * kHeight;
             std::vector<std::uint8_t> out(pixels, y);
             out.insert(out.end(), pixels / 4, u);
             out.insert(out.end(), pixels / 4, v);
             return out;
         }},
    };
    start_media_source();
    // Pure red (Y 82, U 90, V 240) as the placeholder: unlike a live
    // picture it does not go stale however slowly the readers come.
    push_placeholder_frame(*cell_, pending_, solid_rgba(255, 0, 0));
    // Each format is asked for by a separate consumer of the same node, one after another, and
    // each must receive its own layout of the same red.
    for (const auto& c : cases) {
        auto consumer = reader(c.format);
        ASSERT_TRUE(consumer && consumer->connected());
        auto expected = c.expected(82, 90, 240);
        EXPECT_TRUE(consumer->wait_for_frame([&](const auto& frame) { return frame == expected; }, kLimit))
            << static_cast<int>(c.format);
    }
}

TEST_F(MediaSourceTest, PublishesAgainWhenTheDaemonComesBack) {
    start_media_source();
    ASSERT_TRUE(wait_for_node());
    // The daemon restarts after the node was first listed; a consumer connecting afterwards must
    // still get pictures, so the media source has published again on the new daemon.
    ASSERT_TRUE(cameras_.daemon().restart()) << cameras_.daemon().log();
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected()) << source_log();
    auto picture = random_rgba(3);
    auto expected = nv12_of(picture);
    EXPECT_TRUE(push_until_seen(*consumer, [&] { push(picture); }, expected)) << source_log();
    EXPECT_TRUE(source_.running());
}

TEST_F(MediaSourceTest, EndsWithAnErrorWhenTheServerIsGoneForGood) {
    // A 1000 ms give-up makes the media source stop retrying soon after the daemon stops. It must
    // then exit with a nonzero code, log that the server is gone, and remove its record.
    start_media_source({"--give-up-after-ms", "1000"});
    ASSERT_TRUE(wait_for_node());
    cameras_.daemon().stop();
    auto code = source_.wait_for_exit(kLimit);
    ASSERT_TRUE(code) << source_log();
    EXPECT_NE(*code, 0);
    EXPECT_NE(source_log().find("PipeWire server gone"), std::string::npos) << source_log();
    // The camera is gone with it: so is its record.
    EXPECT_FALSE(std::filesystem::exists(record_));
}

// Ending is bounded even when the library holds it: here the context's
// data loop never answers its stop, so the ending's join would wait for
// good. The give-up's code still comes, soon after the give-up began.
TEST_F(MediaSourceTest, AGiveUpThatTheLibraryHoldsStillEndsWithItsCode) {
    // Pointing PIPEWIRE_REMOTE at a path with no server means the media source never connects, so
    // its give-up is certain to come.
    home_.set_env("PIPEWIRE_REMOTE", (home_.root() / "no-server").string());
    const auto gone_line = "PipeWire server gone";
    // The hold must land before the give-up begins: a loaded machine that
    // was slower than that gets a longer give-up.
    for (int give_up_ms : {3000, 12000, 40000}) {
        start_media_source({"--give-up-after-ms", std::to_string(give_up_ms)});
        // The wait for more than one thread lets the threads to be held exist before HeldThreads
        // is built for the pid.
        ASSERT_TRUE(testing::wait_until([&] { return threads_of(source_.pid()).size() > 1; }, kLimit))
            << source_log();
        std::optional<HeldThreads> held(std::in_place, source_.pid());
        // When no thread could be held and the hold was refused, the test is skipped rather than
        // failed.
        if (!held->any() && held->refused())
            GTEST_SKIP() << "ptrace is not permitted here, so no library call can be held";
        ASSERT_TRUE(held->any()) << "no thread to hold";
        if (source_log().find(gone_line) != std::string::npos) {
            held.reset();
            source_.stop();
            continue;
        }
        ASSERT_TRUE(testing::wait_until([&] { return source_log().find(gone_line) != std::string::npos; }, 2 * kLimit))
            << source_log();
        // The wait goes through held, which may have to release its hold to see the exit; the code
        // has to be 3, and the log has to say the ending was held and ended at once.
        auto code = held->wait_for_exit(source_, kLimit);
        ASSERT_TRUE(code) << "still running 30 s after the give-up:\n" << source_log();
        EXPECT_EQ(*code, 3) << source_log();
        // The hold did hold: the deadline, not the ending, ended it.
        EXPECT_NE(source_log().find("the ending is held; ending at once"), std::string::npos) << source_log();
        EXPECT_FALSE(std::filesystem::exists(record_));
        return;
    }
    // Reached only when every give-up time in the loop came before the hold.
    FAIL() << "the give-up always came before the hold";
}

// Every attempt on one context: its data-loop thread is the same one after
// many failed attempts, no thread comes or goes, and the source still
// publishes once a server answers.
TEST_F(MediaSourceTest, ReconnectsOnOneContextOverManyAttempts) {
    const auto remote = home_.root() / "flaky-server";
    ClosingServer server(remote);
    ASSERT_TRUE(server.listening());
    home_.set_env("PIPEWIRE_REMOTE", remote.string());
    // A 600000 ms give-up lets the media source keep retrying for the whole test.
    start_media_source({"--give-up-after-ms", "600000"});
    ASSERT_TRUE(server.refuse_one(kLimit)) << source_log();
    ASSERT_TRUE(server.refuse_one(kLimit)) << source_log();
    // The thread list is taken only after two refused attempts, so each of the 60 later attempts
    // is compared with a source that is already retrying.
    const auto threads = threads_of(source_.pid());
    constexpr int kAttempts = 60;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ASSERT_TRUE(server.refuse_one(kLimit)) << "attempt " << attempt << "\n" << source_log();
        ASSERT_EQ(threads_of(source_.pid()), threads) << "attempt " << attempt;
    }
    // The server is back where the remote names it.
    server.close();
    // Once the fake server's socket is gone, the same remote path is made a symlink to the private
    // daemon's socket. The next attempt reaches a real server without any change to the media
    // source's environment.
    std::filesystem::create_symlink(cameras_.remote(), remote);
    auto consumer = reader();
    ASSERT_TRUE(consumer && consumer->connected()) << source_log();
    auto picture = random_rgba(5);
    EXPECT_TRUE(push_until_seen(*consumer, [&] { push(picture); }, nv12_of(picture))) << source_log();
    EXPECT_TRUE(source_.running());
}

TEST_F(MediaSourceTest, SaysItsVersion) {
    int code = -1;
    // With --version the media source prints its name, a space and kVersion, ends the line with a
    // newline and exits 0, and it needs no daemon to do so.
    auto output = testing::run_and_capture({ODB_MEDIA_SOURCE_PATH, "--version"}, &code);
    ASSERT_TRUE(output);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(*output, std::string("orvanta-vcam-source ") + kVersion + "\n");
}

}  // namespace
}  // namespace odb::vcam
