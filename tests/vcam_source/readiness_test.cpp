// The media source program's readiness, record and ending against a
// private PipeWire daemon, with whatever others may leave in the camera
// folder: a reader that is gone, FIFOs and links where its files go, a
// library that holds the teardown.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "support/held_threads.h"
#include "support/pipewire_cameras.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "vcam/frames/frame_cells.h"
#include "vcam/frames/frame_file.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 64, kHeight = 48;
constexpr auto kLimit = 30s;
constexpr char kNodeName[] = "orvanta-vcam.test-scene";
constexpr char kHeldLine[] = "the ending is held; ending at once";
const std::string kTargetText = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n";

// A pipe whose write end a child inherits as its readiness descriptor.
class ReadyPipe {
public:
    ReadyPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end_.reset(fds[0]);
            write_end_.reset(fds[1]);
        }
    }
    bool made() const { return read_end_.valid() && write_end_.valid(); }
    // The write end, open across the next exec.
    int write_end_for_child() {
        ::fcntl(write_end_.get(), F_SETFD, 0);
        return write_end_.get();
    }
    int read_end_for_child() {
        ::fcntl(read_end_.get(), F_SETFD, 0);
        return read_end_.get();
    }
    void close_write_end() { write_end_.reset(); }
    void close_read_end() { read_end_.reset(); }
    // Fills the pipe until a write would block: a reader that never reads.
    // Through an opening of its own, so the write end the child gets stays
    // as blocking as the starter made it.
    void fill() {
        FileDescriptor filler(
            ::open(("/proc/self/fd/" + std::to_string(write_end_.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        std::vector<char> chunk(4096, 'x');
        while (filler && ::write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
    }
    // Everything written until every write end is closed; none when that
    // did not come within `limit`.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd ready{read_end_.get(), POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) != 1)
                continue;
            char buffer[256];
            ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
            if (n == 0)
                return text;
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    FileDescriptor read_end_;
    FileDescriptor write_end_;
};

// Whether a descriptor of a running process is marked close-on-exec.
std::optional<bool> close_on_exec(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key, value;
    while (info >> key >> value)
        if (key == "flags:")
            return (std::stoul(value, nullptr, 8) & O_CLOEXEC) != 0;
    return std::nullopt;
}

// How many signalfds a process holds: the main loop makes its two (SIGTERM,
// SIGINT) once the library's start-up, which may wait on its data loop, is done.
int signalfds_of(pid_t pid) {
    int count = 0;
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == "anon_inode:[signalfd]")
            ++count;
    }
    return count;
}

fs::file_type kind_of(const fs::path& path) { return fs::symlink_status(path).type(); }

class MediaSourceReadinessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cameras_.started()) << cameras_.daemon().log();
        folder_ = home_.runtime_dir() / "OrvantaVCam";
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
        frame_file_ = folder_ / "frame-test.bin";
        record_ = folder_ / "camera-test.pid";
        auto writer = open_shared_frame_file(frame_file_, kWidth, kHeight, 30);
        ASSERT_TRUE(writer) << writer.error().message();
        cell_ = std::make_unique<FrameWriterCell>(std::move(*writer));
    }

    void start(std::optional<int> ready_fd) {
        std::vector<std::string> argv{ODB_MEDIA_SOURCE_PATH, "--frame-file", frame_file_.string(), "--name",
                                      "Orvanta - Scene 1", "--node-name", kNodeName, "--width",
                                      std::to_string(kWidth), "--height", std::to_string(kHeight), "--fps", "30",
                                      "--ready-record", record_.string()};
        if (ready_fd) {
            argv.push_back("--ready-fd");
            argv.push_back(std::to_string(*ready_fd));
        }
        source_ = testing::ChildProcess(argv, home_.root(), home_.root() / "source.log");
        ASSERT_TRUE(source_.started());
    }

    // Starts with `pipe`'s write end as the readiness descriptor, closing
    // the test's own copy so that its end of file is the media source's.
    void start(ReadyPipe& pipe) {
        start(pipe.write_end_for_child());
        pipe.close_write_end();
    }

    std::string record_text() const { return std::to_string(source_.pid()) + " " + kNodeName + "\n"; }
    std::string source_log() const { return testing::read_file(home_.root() / "source.log"); }

    // The node is listed and a pushed picture reaches a consumer.
    void expect_pictures_flow(std::uint32_t seed) {
        ASSERT_TRUE(cameras_.wait_for_node(kNodeName)) << source_log();
        auto consumer = cameras_.consumer(kNodeName);
        ASSERT_TRUE(consumer && consumer->connected()) << source_log();
        auto picture = testing::random_rgba(kWidth, kHeight, seed);
        EXPECT_TRUE(testing::push_until_seen(
            *consumer, [&] { cell_->with_writer([&](SharedFrameWriter& writer) { push_frame(writer, picture); }); },
            testing::nv12_of(picture, kWidth, kHeight)))
            << source_log();
    }

    testing::TempHome home_;
    testing::PipeWireCameras cameras_{home_};
    fs::path folder_;
    fs::path frame_file_;
    fs::path record_;
    std::unique_ptr<FrameWriterCell> cell_;
    testing::ChildProcess source_;
};

TEST_F(MediaSourceReadinessTest, TellsReadinessOnItsDescriptorOnceItsNodeIsListed) {
    ReadyPipe pipe;
    ASSERT_TRUE(pipe.made());
    start(pipe);
    // One line, then the end of file: the descriptor is closed after it.
    EXPECT_EQ(pipe.read_to_end(kLimit), "ready\n") << source_log();
    EXPECT_TRUE(cameras_.wait_for_node(kNodeName)) << source_log();
    // The record is in place before the line goes.
    EXPECT_EQ(testing::read_file(record_), record_text());
    EXPECT_EQ(kind_of(record_), fs::file_type::regular);
    EXPECT_TRUE(source_.running());
}

// Nothing it starts may inherit the descriptor: it is close-on-exec from
// the start, long before the node is listed (here no server ever answers).
TEST_F(MediaSourceReadinessTest, MarksItsDescriptorCloseOnExecAtOnce) {
    home_.set_env("PIPEWIRE_REMOTE", (home_.root() / "no-server").string());
    ReadyPipe pipe;
    ASSERT_TRUE(pipe.made());
    const int fd = pipe.write_end_for_child();
    start(fd);
    pipe.close_write_end();
    // A second thread is PipeWire's data loop: start-up is long past.
    ASSERT_TRUE(testing::wait_until([&] { return testing::threads_of(source_.pid()).size() > 1; }, kLimit))
        << source_log();
    EXPECT_EQ(close_on_exec(source_.pid(), fd), true);
}

// A descriptor it cannot write to is no reason to end.
TEST_F(MediaSourceReadinessTest, ADescriptorThatIsNotOpenOrNotWritableIsIgnored) {
    struct Case {
        const char* what;
        bool read_end;
    };
    for (auto c : {Case{"not open", false}, Case{"the read end", true}}) {
        SCOPED_TRACE(c.what);
        ReadyPipe pipe;
        ASSERT_TRUE(pipe.made());
        start(c.read_end ? pipe.read_end_for_child() : 250);
        EXPECT_TRUE(cameras_.wait_for_node(kNodeName)) << source_log();
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(record_); }, kLimit)) << source_log();
        EXPECT_TRUE(source_.running()) << source_log();
        source_.stop();
        ASSERT_TRUE(cameras_.wait_until_gone(kNodeName));
    }
}

// The program may be gone (or stuck) by the time the node is listed: the
// camera goes on all the same.
TEST_F(MediaSourceReadinessTest, AReaderThatIsGoneOrNeverReadsNeitherEndsNorHoldsIt) {
    struct Case {
        const char* what;
        bool reader_gone;
    };
    std::uint32_t seed = 1;
    for (auto c : {Case{"reader gone", true}, Case{"a full pipe nobody reads", false}}) {
        SCOPED_TRACE(c.what);
        ReadyPipe pipe;
        ASSERT_TRUE(pipe.made());
        if (c.reader_gone)
            pipe.close_read_end();
        else
            pipe.fill();
        start(pipe);
        expect_pictures_flow(seed++);
        EXPECT_TRUE(source_.running()) << source_log();
        EXPECT_EQ(testing::read_file(record_), record_text());
        source_.stop();
        ASSERT_TRUE(cameras_.wait_until_gone(kNodeName));
    }
}

// What others may have put where the record or its temporary goes, before
// the media source starts: nothing waits on it, no link is followed, and
// the record, the node, the pictures and the readiness all come.
TEST_F(MediaSourceReadinessTest, FifosAndLinksWhereItsRecordGoesNeitherHoldItNorAreFollowed) {
    struct Case {
        const char* what;
        fs::path at;
        bool fifo;
    };
    const fs::path target = home_.root() / "someone-elses-file";
    const fs::path old_temporary = fs::path(record_) += ".new";
    std::uint32_t seed = 10;
    for (const auto& c : {Case{"a FIFO at the temporary", old_temporary, true},
                          Case{"a link at the temporary", old_temporary, false},
                          Case{"a FIFO at the record", record_, true},
                          Case{"a link at the record", record_, false}}) {
        SCOPED_TRACE(c.what);
        testing::write_file(target, kTargetText);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
        } else {
            fs::create_symlink(target, c.at);
        }
        ReadyPipe pipe;
        ASSERT_TRUE(pipe.made());
        start(pipe);
        EXPECT_EQ(pipe.read_to_end(kLimit), "ready\n") << source_log();
        expect_pictures_flow(seed++);
        EXPECT_EQ(testing::read_file(target), kTargetText);
        EXPECT_EQ(kind_of(record_), fs::file_type::regular);
        EXPECT_EQ(testing::read_file(record_), record_text());
        if (c.at != record_) {
            EXPECT_EQ(kind_of(c.at), c.fifo ? fs::file_type::fifo : fs::file_type::symlink);
        }
        // No temporary is left beside the record.
        for (const auto& entry : fs::directory_iterator(folder_))
            EXPECT_TRUE(entry.path() == frame_file_ || entry.path() == record_ || entry.path() == c.at)
                << entry.path();
        source_.stop();
        ASSERT_TRUE(cameras_.wait_until_gone(kNodeName));
        std::error_code ignored;
        fs::remove(c.at, ignored);
        fs::remove(record_, ignored);
    }
}

// At its end it removes its own record only: whatever took the record's
// place while it ran is left as it is, read without waiting and without
// following a link, and the ending is prompt (not cut short by its bound).
TEST_F(MediaSourceReadinessTest, AtItsEndItRemovesItsOwnRecordOnly) {
    enum class Put { nothing, fifo, link_to_our_text, other_record };
    struct Case {
        const char* what;
        Put put;
    };
    const fs::path target = home_.root() / "someone-elses-file";
    for (auto c : {Case{"our record", Put::nothing}, Case{"a FIFO", Put::fifo},
                   Case{"a link to a file with our text", Put::link_to_our_text},
                   Case{"another media source's record", Put::other_record}}) {
        SCOPED_TRACE(c.what);
        ReadyPipe pipe;
        ASSERT_TRUE(pipe.made());
        start(pipe);
        ASSERT_EQ(pipe.read_to_end(kLimit), "ready\n") << source_log();
        const std::string ours = record_text();
        const std::string other = "1 orvanta-vcam.other\n";
        if (c.put != Put::nothing)
            fs::remove(record_);
        if (c.put == Put::fifo) {
            ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
        }
        if (c.put == Put::link_to_our_text) {
            testing::write_file(target, ours);
            fs::create_symlink(target, record_);
        }
        if (c.put == Put::other_record)
            testing::write_file(record_, other);
        ::kill(source_.pid(), SIGTERM);
        EXPECT_EQ(source_.wait_for_exit(kLimit), 0) << source_log();
        EXPECT_EQ(source_log().find(kHeldLine), std::string::npos) << source_log();
        switch (c.put) {
        case Put::nothing: EXPECT_EQ(kind_of(record_), fs::file_type::not_found); break;
        case Put::fifo: EXPECT_EQ(kind_of(record_), fs::file_type::fifo); break;
        case Put::link_to_our_text:
            EXPECT_EQ(kind_of(record_), fs::file_type::symlink);
            EXPECT_EQ(testing::read_file(target), ours);
            break;
        case Put::other_record: EXPECT_EQ(testing::read_file(record_), other); break;
        }
        ASSERT_TRUE(cameras_.wait_until_gone(kNodeName));
        std::error_code ignored;
        fs::remove(record_, ignored);
    }
}

// A signal from anyone begins an ending that is bounded: here the
// library's data loop never answers its stop, so the teardown would wait
// for good; the process still ends, with the signal's code, by its bound.
// No server answers meanwhile: the main loop, running on, would otherwise
// soon wait on the held loop for one of the server's messages instead.
TEST_F(MediaSourceReadinessTest, ASignalsEndingThatTheLibraryHoldsStillEnds) {
    home_.set_env("PIPEWIRE_REMOTE", (home_.root() / "no-server").string());
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start(std::nullopt);
        ASSERT_TRUE(testing::wait_until([&] { return signalfds_of(source_.pid()) == 2; }, kLimit)) << source_log();
        std::optional<testing::HeldThreads> held(std::in_place, source_.pid());
        if (!held->any() && held->refused())
            GTEST_SKIP() << "ptrace is not permitted here, so no library call can be held";
        ASSERT_TRUE(held->any()) << "no thread to hold";
        ::kill(source_.pid(), signal);
        auto code = held->wait_for_exit(source_, kLimit);
        ASSERT_TRUE(code) << "still running 30 s after the signal:\n" << source_log();
        EXPECT_EQ(*code, 0) << source_log();
        // The hold did hold: the bound, not the teardown, ended it.
        EXPECT_NE(source_log().find(kHeldLine), std::string::npos) << source_log();
    }
}

}  // namespace
}  // namespace odb::vcam
