/*
 * Checks the shared frame file through its writer, reader, cells and frame processor, by writing
 * RGBA pictures and reading back the header and NV12 slots. A fresh file is a 40-byte header
 * followed by three equal slots: slots 0 and 1 take turns as the live picture, and slot 2 holds
 * the placeholder. Each test opens a writer or cell on a path under a temporary home, pushes
 * pictures, then opens a new reader to see the file as it is at that moment. Several tests also
 * change the file, its folder or the disk behind the writer's back, and check that the next push
 * makes the file again. Log lines under one target are captured and compared, including the counts
 * of repeated messages.
 */
#include "vcam/frames/frame_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/mapped_file.h"
#include "support/small_disk.h"
#include "support/temp_home.h"
#include "vcam/frames/frame_cells.h"
#include "vcam/frames/frame_processor.h"
#include "vcam/frames/frame_reader.h"
#include "vcam/frames/nv12.h"

namespace odb::vcam {
namespace {

// Log target that all the frame file and frame processor messages checked below are filed under.
constexpr std::string_view kTarget = "app_lib::virtual_camera::win_vcam";

// Builds a width x height RGBA picture of one colour with full alpha, 4 bytes per pixel; for
// example, 4x2 gives 32 bytes.
std::vector<std::uint8_t> uniform(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                  std::uint8_t b) {
    // The width is widened to size_t before multiplying, so large sizes such as 1920x1080
    // (8,294,400 bytes) do not wrap in 32 bits.
    std::vector<std::uint8_t> rgba(4 * static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

// Runs the scalar RGBA to NV12 converter to give the bytes a slot is expected to hold, so each
// slot is compared with the same conversion rather than with fixed numbers.
std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out(nv12_size(width, height));
    rgba_to_nv12_scalar(rgba.data(), width, height, out.data());
    return out;
}

// Wall-clock milliseconds since the epoch, on the same scale as the header's last_frame_time,
// which the tests bracket between two calls.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string file_bytes(const std::filesystem::path& path) { return odb::testing::read_file(path); }

// Writes a header (and optionally a whole file length) by hand.
void write_header(const std::filesystem::path& path, std::uint32_t magic, std::uint32_t width, std::uint32_t height,
                  std::uint32_t fps, std::uint64_t sequence, std::uint32_t active, std::uint64_t length) {
    // Bytes not written by put stay 0x07, so any slot byte a reused file keeps is nonzero and can
    // be told apart from a zeroed slot. The length must be at least 40 so that every put, the last
    // ending at byte 40, stays inside the string; sequence and last_frame_time are 8 bytes, the
    // other fields 4.
    std::string bytes(length, '\x07');
    auto put = [&](std::size_t offset, auto value) { std::memcpy(bytes.data() + offset, &value, sizeof value); };
    put(0, magic);
    put(4, width);
    put(8, height);
    put(12, fps);
    put(16, sequence);
    put(24, active);
    put(28, std::uint32_t{1});
    put(32, std::uint64_t{123});
    odb::testing::write_file(path, bytes);
}

// Fixture giving each test its own temporary home, one frame file path and a log capture that
// lives as long as the test.
class FrameFileTest : public odb::testing::TempHomeTest {
protected:
    // Console logging is turned off so only the capture sees the messages.
    FrameFileTest() { log::set_console_output(false); }
    // The file lives in a subfolder of the temporary runtime directory, which is the same path
    // default_frame_file_path returns while that directory is set.
    std::filesystem::path path() const { return temp_home_.runtime_dir() / "OrvantaVCam" / "frame.bin"; }

    // Turns an open failure into an exception, so a test that expects a writer fails at once with
    // the error text.
    SharedFrameWriter open(std::uint32_t width, std::uint32_t height, std::uint32_t fps = 30) {
        auto writer = open_shared_frame_file(path(), width, height, fps);
        if (!writer)
            throw std::runtime_error(writer.error().message());
        return std::move(*writer);
    }
    // Each call opens a new reader, so a test sees the file as it is now, including a file made
    // anew under another size.
    FrameFileReader reader() {
        auto opened = FrameFileReader::open(path());
        if (!opened)
            throw std::runtime_error(opened.error().message());
        return std::move(*opened);
    }
    // Throws through value() when the header is refused, so header checks fail loudly instead of
    // reading a default header.
    FrameHeader header() { return reader().header().value(); }

    log::ScopedCapture capture_;
};

// A 4x2 frame is 4*2 luma bytes plus 4 chroma bytes = 12, so the file is 40 header bytes plus 3
// slots of 12 = 76 bytes.
TEST_F(FrameFileTest, FreshFileHasAZeroHeaderAndSlots) {
    {
        auto writer = open(4, 2, 25);
        EXPECT_EQ(writer.frame_size(), 12u);
        EXPECT_EQ(std::filesystem::file_size(path()), 40u + 36u);
        auto h = header();
        EXPECT_EQ((std::tuple{h.magic, h.width, h.height, h.fps, h.sequence, h.active, h.placeholder_valid,
                              h.last_frame_time}),
                  (std::tuple{kFrameMagic, 4u, 2u, 25u, 0ull, 0u, 0u, 0ull}));
        // The magic is checked as raw bytes too, so the on-disk byte order is fixed, not only the
        // value read back.
        EXPECT_EQ(file_bytes(path()).substr(0, 4), "MACV");
        EXPECT_EQ(file_bytes(path()).substr(40), std::string(36, '\0'));
        // The folder was made for this user alone.
        EXPECT_EQ(std::filesystem::status(path().parent_path()).permissions(), std::filesystem::perms::owner_all);
        // With sequence 0 nothing has been pushed, and the reader reports no picture rather than
        // an empty slot.
        EXPECT_EQ(reader().shown_now().value().source, FrameSource::nothing);
    }
    // Checked after the block because the closing line is logged only when the writer is
    // destroyed.
    EXPECT_EQ(capture_->texts(kTarget),
              (std::vector<std::string>{"Shared frame file '" + path().string() + "' ready (4x2@25fps, double-buffered)",
                                        "Closed shared frame file"}));
}

// The writer starts at active 0, so its first push goes to slot 1 and the second back to slot 0;
// each push also raises the sequence by one.
TEST_F(FrameFileTest, PushesAlternateSlotsAndRaiseTheSequence) {
    auto writer = open(4, 2);
    auto red = uniform(4, 2, 255, 0, 0);
    auto blue = uniform(4, 2, 0, 0, 255);
    std::uint64_t before = now_ms();
    push_frame(writer, red);
    auto h = header();
    EXPECT_EQ((std::tuple{h.active, h.sequence}), (std::tuple{1u, 1ull}));
    // The push stamps last_frame_time with the time of the push, so it must lie between the two
    // clock readings.
    EXPECT_GE(h.last_frame_time, before);
    EXPECT_LE(h.last_frame_time, now_ms());
    EXPECT_EQ(reader().slot(1).value(), nv12_of(red, 4, 2));
    // The slot not written keeps the zeros of the fresh file.
    EXPECT_EQ(reader().slot(0).value(), std::vector<std::uint8_t>(12, 0));

    push_frame(writer, blue);
    h = header();
    EXPECT_EQ((std::tuple{h.active, h.sequence}), (std::tuple{0u, 2ull}));
    EXPECT_EQ(reader().slot(0).value(), nv12_of(blue, 4, 2));
    // The older picture stays in the inactive slot, so a reader that has just read the header
    // still finds whole frames there.
    EXPECT_EQ(reader().slot(1).value(), nv12_of(red, 4, 2));
    auto shown = reader().shown_now().value();
    EXPECT_EQ(shown.source, FrameSource::live);
    EXPECT_EQ(shown.nv12, nv12_of(blue, 4, 2));
    EXPECT_EQ((std::tuple{writer.active(), writer.sequence()}), (std::tuple{0u, 2ull}));
}

// A 1920x1080 picture needs 1920*1080*4 = 8,294,400 RGBA bytes; one byte short is refused with a
// warning and leaves the sequence at 0, while longer buffers are accepted.
TEST_F(FrameFileTest, ShortPicturesAreRefusedLongerOnesAccepted) {
    auto writer = open(1920, 1080);
    std::vector<std::uint8_t> exact(8'294'400, 200);
    push_frame(writer, std::span(exact).first(exact.size() - 1));
    EXPECT_EQ(header().sequence, 0u);
    EXPECT_TRUE(capture_->contains(log::Level::warn, kTarget, "push_frame: RGBA buffer too small (8294399 < 8294400)"));
    push_frame(writer, exact);
    EXPECT_EQ(header().sequence, 1u);
    // Extra trailing bytes are ignored: the push still counts as one frame.
    exact.resize(exact.size() + 100, 0);
    push_frame(writer, exact);
    EXPECT_EQ(header().sequence, 2u);
}

// Pending frames are replaced, not queued: after two sets, take returns only the last one.
TEST_F(FrameFileTest, PlaceholderGoesToSlotTwoAndClearsTheWaitingFrame) {
    FrameWriterCell cell(open(4, 2));
    PendingFrameSlot pending;
    set_pending_frame(pending, {1, 2, 3});
    set_pending_frame(pending, {4, 5, 6});  // the newest wins
    EXPECT_EQ(pending.take(), (std::vector<std::uint8_t>{4, 5, 6}));
    set_pending_frame(pending, {7});

    auto green = uniform(4, 2, 0, 255, 0);
    // The placeholder is pushed like a frame into slot 1 (active 1, sequence 1) and then copied to
    // slot 2; last_frame_time stays 0 so the reader does not take it for a live picture.
    push_placeholder_frame(cell, pending, green);
    EXPECT_FALSE(pending.has_frame());
    auto h = header();
    EXPECT_EQ((std::tuple{h.active, h.sequence, h.placeholder_valid, h.last_frame_time}),
              (std::tuple{1u, 1ull, 1u, 0ull}));
    EXPECT_EQ(reader().slot(2).value(), reader().slot(1).value());
    EXPECT_EQ(reader().slot(2).value(), nv12_of(green, 4, 2));
    auto shown = reader().shown_now().value();
    // With last_frame_time 0 the reader shows slot 2 as the placeholder, not the live slot.
    EXPECT_EQ((std::tuple{shown.source, shown.slot}), (std::tuple{FrameSource::placeholder, 2u}));

    // A picture too small: the slot that was active becomes the placeholder.
    auto red = uniform(4, 2, 255, 0, 0);
    cell.with_writer([&](SharedFrameWriter& w) { push_frame(w, red); });
    // 31 bytes is short of the 32 that 4x2 RGBA needs, so no conversion happens; the red frame
    // just pushed into slot 0 is copied to slot 2, and last_frame_time goes back to 0.
    push_placeholder_frame(cell, pending, std::span(green).first(31));
    EXPECT_EQ(reader().slot(2).value(), nv12_of(red, 4, 2));
    EXPECT_EQ(header().last_frame_time, 0u);
}

// After one push (active 1, sequence 1) the green frame goes to slot 0 with sequence 2, but keeps
// the old time and placeholder flag and leaves any pending frame untouched.
TEST_F(FrameFileTest, GreenFrameLeavesTimeAndWaitingFrameAlone) {
    FrameWriterCell cell(open(4, 2));
    PendingFrameSlot pending;
    cell.with_writer([&](SharedFrameWriter& w) { push_frame(w, uniform(4, 2, 9, 9, 9)); });
    auto time = header().last_frame_time;
    set_pending_frame(pending, {1});
    push_green_frame(cell);
    auto h = header();
    EXPECT_EQ((std::tuple{h.active, h.sequence, h.last_frame_time, h.placeholder_valid}),
              (std::tuple{0u, 2ull, time, 0u}));
    EXPECT_TRUE(pending.has_frame());
    // A 4x2 green slot: 8 luma bytes of 145, then two U,V pairs of 0x36, 0x22, 12 bytes in all,
    // matching frame_size.
    std::vector<std::uint8_t> expected(8, 145);
    for (int i = 0; i < 2; ++i)
        expected.insert(expected.end(), {0x36, 0x22});
    EXPECT_EQ(reader().slot(0).value(), expected);
}

// With width x height 2 or 3 over a multiple of 4 the last U, V pair does
// not fit the slot; the placeholder slot behind it must stay as it was.
TEST_F(FrameFileTest, GreenFrameStaysInsideItsSlot) {
    // Pixel counts 2, 3, 6 and 7; the file is removed each round so every size starts from a
    // fresh, zeroed file.
    for (auto [width, height] : {std::pair{1u, 2u}, std::pair{3u, 1u}, std::pair{3u, 2u}, std::pair{7u, 1u}}) {
        std::filesystem::remove(path());
        FrameWriterCell cell(open(width, height));
        push_green_frame(cell);  // into slot 1, just before slot 2
        auto size = frame_slot_size(width, height);
        // Slot 2 must still be all zeros, so the green write into slot 1 stopped at its own end.
        EXPECT_EQ(reader().slot(2).value(), std::vector<std::uint8_t>(size, 0)) << width << "x" << height;
        auto slot = reader().slot(1).value();
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        EXPECT_EQ(std::vector<std::uint8_t>(slot.begin(), slot.begin() + pixels), std::vector<std::uint8_t>(pixels, 145));
        // The first chroma byte after the luma plane shows the green fill did reach the chroma
        // part.
        EXPECT_EQ(slot[pixels], 0x36);
    }
}

// The first session ends with sequence 2 and active 0: push_frame wrote slot 1, then the
// placeholder went to slot 0 and was copied to slot 2.
TEST_F(FrameFileTest, ReuseKeepsHeaderAndSlots) {
    auto red = uniform(4, 2, 255, 0, 0);
    {
        FrameWriterCell cell(open(4, 2, 30));
        PendingFrameSlot pending;
        cell.with_writer([&](SharedFrameWriter& w) { push_frame(w, uniform(4, 2, 1, 2, 3)); });
        push_placeholder_frame(cell, pending, red);
    }
    auto before = file_bytes(path());
    // Cleared so the reused-file line is the first one the second session logs.
    capture_->clear();
    {
        // The frame rate is not part of the match, and the stored fps of 30 is kept.
        auto writer = open(4, 2, 60);  // another frame rate: still reused
        EXPECT_EQ((std::tuple{writer.sequence(), writer.active()}), (std::tuple{2ull, 0u}));
        // Opening a matching file must not write a single byte, so an open writer's pictures and
        // placeholder survive a new writer opening it.
        EXPECT_EQ(file_bytes(path()), before);
        EXPECT_EQ(header().fps, 30u);
        push_frame(writer, red);
        // The reused writer carries on from sequence 2 and active 0, so its push lands in slot 1
        // with sequence 3.
        EXPECT_EQ((std::tuple{header().sequence, header().active}), (std::tuple{3ull, 1u}));
    }
    EXPECT_EQ(capture_->texts(kTarget)[0], "Reusing existing frame file (seq=2, active=0)");
}

TEST_F(FrameFileTest, FilesThatDoNotFitAreInitialised) {
    // The expected length of a 4x2 file, used to build shorter and longer cases.
    const std::uint64_t length = frame_file_size(4, 2);
    struct Case {
        const char* what;
        std::uint32_t magic, width, height, active;
        std::uint64_t length;
        bool reused;
    };
    // A file is reused only with the right magic, the same width and height, an active index of 0
    // or 1 and at least the full length; any other file is started over with a zeroed header and
    // slots.
    const Case cases[] = {
        {"matching", kFrameMagic, 4, 2, 1, length, true},
        {"longer file", kFrameMagic, 4, 2, 0, length + 1000, true},
        {"shorter file", kFrameMagic, 4, 2, 0, length - 1, false},
        {"other size", kFrameMagic, 2, 4, 0, length, false},
        {"other magic", 0x12345678, 4, 2, 0, length, false},
        {"active index 2", kFrameMagic, 4, 2, 2, length, false},
        {"active index far off", kFrameMagic, 4, 2, 0x80000000u, length, false},
        {"header cut short", kFrameMagic, 4, 2, 0, 40, false},
    };
    // Each case starts from a hand-made header with fps 15 and sequence 77, so reuse shows up as
    // those values kept.
    for (const auto& c : cases) {
        std::filesystem::create_directories(path().parent_path());
        write_header(path(), c.magic, c.width, c.height, 15, 77, c.active, c.length);
        {
            auto writer = open(4, 2, 30);
            auto h = header();
            if (c.reused) {
                EXPECT_EQ((std::tuple{writer.sequence(), writer.active(), h.fps}), (std::tuple{77ull, c.active, 15u}))
                    << c.what;
            } else {
                EXPECT_EQ((std::tuple{writer.sequence(), writer.active(), h.magic, h.width, h.height, h.fps,
                                      h.placeholder_valid, h.last_frame_time}),
                          (std::tuple{0ull, 0u, kFrameMagic, 4u, 2u, 30u, 0u, 0ull}))
                    << c.what;
                // The 36 slot bytes after the 40-byte header are zero again instead of the 0x07
                // fill.
                EXPECT_EQ(file_bytes(path()).substr(40, 36), std::string(36, '\0')) << c.what;
            }
            // The file grows to fit but never shrinks.
            EXPECT_EQ(std::filesystem::file_size(path()), std::max(c.length, length)) << c.what;
            // Whatever the old header said, pushes stay inside the file.
            push_frame(writer, uniform(4, 2, 255, 0, 0));
            // Two pushes write both slot 0 and slot 1, so each slot offset is checked against the
            // file size.
            push_frame(writer, uniform(4, 2, 255, 0, 0));
        }
        std::filesystem::remove(path());
    }
}

// Each side must be between 1 and 16384; 4294967295 squared would overflow 32 bits, and it is
// refused the same way.
TEST_F(FrameFileTest, ImplausibleSizesAreRefusedBeforeAnyFileIsMade) {
    for (auto [width, height] : {std::pair{0u, 1080u}, std::pair{1920u, 0u}, std::pair{16385u, 2u},
                                 std::pair{2u, 16385u}, std::pair{4294967295u, 4294967295u}}) {
        auto writer = open_shared_frame_file(path(), width, height, 30);
        ASSERT_FALSE(writer) << width << "x" << height;
        EXPECT_EQ(to_string(writer.error()),
                  "Unsupported frame size " + std::to_string(width) + "x" + std::to_string(height) +
                      " (1 to 16384 pixels each way)");
    }
    // Refusal comes before the folder or file is touched.
    EXPECT_FALSE(std::filesystem::exists(path()));
    // Without a writer the camera's pushes do nothing.
    FrameWriterCell empty;
    PendingFrameSlot pending;
    push_green_frame(empty);
    push_placeholder_frame(empty, pending, uniform(2, 2, 0, 0, 0));
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// Both writers open the same fresh file and share its header, so what is shown is whatever the
// last push wrote.
TEST_F(FrameFileTest, TwoCamerasShareTheFileInTheOrderTheyWrite) {
    auto first = open(4, 2);
    auto second = open(4, 2);
    auto red = uniform(4, 2, 255, 0, 0);
    auto blue = uniform(4, 2, 0, 0, 255);
    auto white = uniform(4, 2, 255, 255, 255);
    push_frame(first, red);
    EXPECT_EQ(reader().shown_now().value().nv12, nv12_of(red, 4, 2));
    push_frame(second, blue);
    EXPECT_EQ(reader().shown_now().value().nv12, nv12_of(blue, 4, 2));
    push_frame(first, white);
    EXPECT_EQ(reader().shown_now().value().nv12, nv12_of(white, 4, 2));
    // Each keeps its own count: the header holds the last writer's.
    EXPECT_EQ((std::tuple{first.sequence(), second.sequence(), header().sequence}), (std::tuple{2ull, 1ull, 2ull}));
}

// Placeholder first, then a live frame into slot 0; the reader's choice then depends only on the
// time passed to shown.
TEST_F(FrameFileTest, ReaderFallsBackToThePlaceholderWhenLivePicturesStop) {
    FrameWriterCell cell(open(4, 2));
    PendingFrameSlot pending;
    auto red = uniform(4, 2, 255, 0, 0);
    auto blue = uniform(4, 2, 0, 0, 255);
    push_placeholder_frame(cell, pending, red);
    cell.with_writer([&](SharedFrameWriter& w) { push_frame(w, blue); });
    auto time = header().last_frame_time;
    // 3000 ms after the last live frame still counts as live, so the limit is inclusive.
    auto live = reader().shown(time + 3000).value();
    EXPECT_EQ((std::tuple{live.source, live.slot}), (std::tuple{FrameSource::live, 0u}));
    EXPECT_EQ(live.nv12, nv12_of(blue, 4, 2));
    // One millisecond later the live picture is stale and the placeholder in slot 2 is shown
    // instead.
    auto stale = reader().shown(time + 3001).value();
    EXPECT_EQ((std::tuple{stale.source, stale.slot}), (std::tuple{FrameSource::placeholder, 2u}));
    EXPECT_EQ(stale.nv12, nv12_of(red, 4, 2));
}

// Each case writes a header the file's length cannot hold or that breaks a rule, and the reader
// refuses it rather than reading past the end.
TEST_F(FrameFileTest, ReaderRefusesHeadersThatDoNotFitTheFile) {
    std::filesystem::create_directories(path().parent_path());
    // A 16000x16000 header in a 40-byte file: its slots would lie far past the end, so slot 0 is
    // refused.
    write_header(path(), kFrameMagic, 16000, 16000, 30, 1, 0, 40);
    EXPECT_FALSE(reader().slot(0));
    write_header(path(), kFrameMagic, 0, 2, 30, 1, 0, 40);
    // Width 0 gives no valid slot size, so even the placeholder slot is refused.
    EXPECT_FALSE(reader().slot(2));
    write_header(path(), 0, 4, 2, 30, 1, 0, frame_file_size(4, 2));
    EXPECT_FALSE(reader().header());
    write_header(path(), kFrameMagic, 4, 2, 30, 1, 0, frame_file_size(4, 2));
    // Only slots 0, 1 and 2 exist; index 3 is refused even in a full-length file.
    EXPECT_FALSE(reader().slot(3));
    EXPECT_TRUE(reader().slot(2));
}

TEST_F(FrameFileTest, OneReaderFollowsTheFileAsItGrowsAndRefusesItShortened) {
    // The small writer keeps its mapping open while the larger writer remakes the file.
    auto small = open(4, 2);
    auto red = uniform(4, 2, 255, 0, 0);
    push_frame(small, red);
    auto kept = reader();
    auto h = kept.header().value();
    EXPECT_EQ(kept.slot(h.active).value(), nv12_of(red, 4, 2));
    // Made anew at a larger size: the reader reads the larger file.
    auto large = open(8, 4);
    auto blue = uniform(8, 4, 0, 0, 255);
    push_frame(large, blue);
    h = kept.header().value();
    std::vector<std::uint8_t> into(frame_slot_size(8, 4));
    // The kept reader takes the new header's size and reads the larger file without being
    // reopened.
    ASSERT_TRUE(kept.read_slot_into(h, h.active, into));
    EXPECT_EQ(into, nv12_of(blue, 8, 4));
    // Shortened by something else: refused, not read past the file's end.
    std::filesystem::resize_file(path(), kFrameHeaderSize + 10);
    EXPECT_EQ(to_string(kept.read_slot_into(h, 0, into).error()), "frame file is shorter than its header says");
    // Shortened in place, the file is still the same one; only removing it makes the reader report
    // it as replaced.
    EXPECT_FALSE(kept.replaced(path()));
    std::filesystem::remove(path());
    EXPECT_TRUE(kept.replaced(path()));
}

TEST_F(FrameFileTest, AFileAnotherProcessShortensReplacesOrOverwritesIsMadeAnew) {
    // A local capture so each case's warning is found among this test's lines only.
    log::ScopedCapture capture;
    auto writer = open(8, 4);
    push_frame(writer, uniform(8, 4, 255, 0, 0));
    // Every warning starts with this text; the cases differ only in the reason that follows.
    const std::string text = "Frame file '" + path().string() + "' ";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string logged;
    };
    // Each change is made behind the writer's back, and the next push must notice it, log a reason
    // and make the file anew.
    const Case cases[] = {
        {"truncated to 0", [&] { std::filesystem::resize_file(path(), 0); },
         text + "was shortened, removed or replaced by another process; making it anew"},
        {"truncated to half", [&] { std::filesystem::resize_file(path(), frame_file_size(8, 4) / 2); },
         text + "was shortened, removed or replaced by another process; making it anew"},
        {"truncated and regrown",
         [&] {
             // Shrinking to 0 and growing back keeps the size but leaves a zero header, which the
             // writer sees as not its own.
             std::filesystem::resize_file(path(), 0);
             std::filesystem::resize_file(path(), frame_file_size(8, 4));
         },
         text + "has a header this camera did not write; making it anew"},
        {"a FIFO in its place",
         [&] {
             std::filesystem::remove(path());
             ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
         },
         text + "is not a regular file; making it anew"},
        {"a link in its place",
         [&] {
             std::filesystem::remove(path());
             // A link to a device must not be written through; the file is replaced by a regular
             // one.
             std::filesystem::create_symlink("/dev/zero", path());
         },
         text + "is not a regular file; making it anew"},
    };
    // The shade rises by 40 each case, so every case pushes a picture unlike the one before and a
    // stale file cannot pass.
    std::uint8_t shade = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto generation = writer.generation();
        auto picture = uniform(8, 4, 0, 0, shade += 40);
        push_frame(writer, picture);
        EXPECT_TRUE(capture->contains(log::Level::warn, kTarget, c.logged));
        // Each remake raises the writer's generation by exactly one.
        EXPECT_EQ(writer.generation(), generation + 1);
        EXPECT_EQ(std::filesystem::symlink_status(path()).type(), std::filesystem::file_type::regular);
        EXPECT_EQ(std::filesystem::file_size(path()), frame_file_size(8, 4));
        auto shown = reader().shown_now().value();
        EXPECT_EQ(shown.source, FrameSource::live);
        EXPECT_EQ(shown.nv12, nv12_of(picture, 8, 4));
    }
    // Placeholder and green writes take the same care.
    std::filesystem::resize_file(path(), 10);
    // Shortened again before each call, so the green and placeholder paths must remake the file as
    // push_frame does.
    push_green_frame_into(writer);
    std::filesystem::resize_file(path(), 10);
    store_placeholder_slot(writer);
    EXPECT_EQ(header().placeholder_valid, 1u);
}

// Fifty shortenings in a row: the writer remakes the file each time but logs the reason only the
// first time.
TEST_F(FrameFileTest, AFileShortenedAgainAndAgainIsToldOnceAndThenCounted) {
    log::ScopedCapture capture;
    const std::string line =
        "Frame file '" + path().string() + "' was shortened, removed or replaced by another process; making it anew";
    {
        auto writer = open(8, 4);
        for (int i = 0; i < 50; ++i) {
            std::filesystem::resize_file(path(), 0);
            push_frame(writer, uniform(8, 4, 255, 0, 0));
        }
        // One remake per push, so the generation counts all 50 even though 49 of them were not
        // logged.
        EXPECT_EQ(writer.generation(), 50u);
        EXPECT_EQ(capture->texts(kTarget).size(), 2u) << "ready, the first remake, nothing more";
    }
    // The count is told when the writer closes, before it says so.
    auto texts = capture->texts(kTarget);
    // Ready, the first remake, the repeat summary and the close: four lines in all.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[1], line);
    // The summary counts the 49 remakes after the first and is logged before the close line.
    EXPECT_TRUE(texts[2].starts_with(line + " (repeated 49 times in the last ")) << texts[2];
    EXPECT_EQ(texts[3], "Closed shared frame file");
}

TEST_F(FrameFileTest, AFrameThreadFedBadPicturesTellsItOnceAndThenCounts) {
    // Shared pointers keep the cell, pending slot and stop flag alive for the frame thread as long
    // as it runs.
    auto cell = std::make_shared<FrameWriterCell>(open(8, 4));
    auto pending = std::make_shared<PendingFrameSlot>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread frames([=] { run_frame_processor(stop, pending, cell); });
    for (int i = 0; i < 20; ++i) {
        // Ten zero bytes are neither a PNG nor a JPEG picture and are too short for 8x4 raw RGBA,
        // so every decode fails.
        pending->set(std::vector<std::uint8_t>(10, 0));
        // Waits until the thread has taken the frame, so all 20 bad pictures are decoded rather
        // than replaced while pending.
        while (pending->has_frame())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping goes through the pending slot too, so a thread waiting for a frame wakes and sees
    // the stop flag.
    stop_frame_processor(*stop, *pending);
    frames.join();
    const std::string line = "frame processor: decode failed: not a PNG or JPEG picture, and too short for raw RGBA";
    auto texts = capture_->texts(kTarget);
    // Twenty failures give the message once and one repeat summary.
    EXPECT_EQ(std::ranges::count(texts, line), 1);
    EXPECT_EQ(std::ranges::count_if(texts, [&](const auto& text) { return text.starts_with(line + " (repeated "); }), 1);
}

TEST_F(FrameFileTest, ACellWhoseFileCouldNotBeMadeMakesItAtItsNextPicture) {
    // A plain file where the file's folder belongs, as a restore may find it
    // (a folder where the file belongs is taken away, as any odd file is).
    std::filesystem::remove_all(path().parent_path());
    // With a plain file where the folder should be, the cell's first try to make the file fails
    // with ENOTDIR and is logged as an error.
    odb::testing::write_file(path().parent_path(), "not a folder");
    FrameWriterCell cell(FrameFileSpec{path(), 8, 4, 30});
    const std::string failed = "Failed to create shared memory: open: Not a directory (os error 20)";
    EXPECT_TRUE(capture_->contains(log::Level::error, kTarget, failed));
    PendingFrameSlot pending;
    push_placeholder_frame(cell, pending, uniform(8, 4, 255, 0, 0));
    push_green_frame(cell);
    // Pushes while the path is blocked do nothing, and the plain file is left as it was.
    EXPECT_EQ(std::filesystem::symlink_status(path().parent_path()).type(), std::filesystem::file_type::regular);

    std::filesystem::remove(path().parent_path());
    std::filesystem::create_directory(path().parent_path());
    auto placeholder = uniform(8, 4, 0, 0, 255);
    // Once the folder exists, the next push makes the file, so the placeholder is the first
    // picture in it.
    push_placeholder_frame(cell, pending, placeholder);
    auto shown = reader().shown_now().value();
    EXPECT_EQ(shown.source, FrameSource::placeholder);
    EXPECT_EQ(shown.nv12, nv12_of(placeholder, 8, 4));
    auto live = uniform(8, 4, 0, 255, 0);
    // with_writer reports that a writer is now present and that the call ran.
    EXPECT_TRUE(cell.with_writer([&](SharedFrameWriter& writer) { push_frame(writer, live); }));
    EXPECT_EQ(reader().shown_now().value().nv12, nv12_of(live, 8, 4));
    // The tries in between were counted, not written one by one.
    auto texts = capture_->texts(kTarget);
    EXPECT_EQ(std::ranges::count(texts, failed), 1) << "each try is not a line of its own";
}

TEST_F(FrameFileTest, AReaderWhoseFileIsShortenedUnderItsCopyLosesThePictureNotTheProcess) {
    // 64x48 is large enough that each slot spans more than one memory page.
    auto writer = open(64, 48);
    auto red = uniform(64, 48, 255, 0, 0);
    push_frame(writer, red);
    auto kept = reader();
    auto h = kept.header().value();
    std::vector<std::uint8_t> into(frame_slot_size(64, 48));
    ASSERT_TRUE(kept.read_slot_into(h, h.active, into));
    EXPECT_EQ(into, nv12_of(red, 64, 48));
    // Shortened after the reader's checks, while it reads the mapping.
    volatile std::uint8_t last = 0;
    auto read = kept.with_slot(h, 1, [&](std::span<const std::uint8_t> slot) {
        // The file is cut to nothing after the reader's size checks, while its span still covers
        // the old mapping.
        std::filesystem::resize_file(path(), 0);
        for (auto byte : slot)
            last = byte;
    });
    ASSERT_FALSE(read);
    // The fault on the cut mapping becomes an error for this read instead of ending the process.
    EXPECT_EQ(to_string(read.error()), "frame file was shortened while it was read");
    // The writer makes it anew; the same reader reads it again.
    auto blue = uniform(64, 48, 0, 0, 255);
    // The writer finds the file shortened, makes it anew at 64x48 and pushes the blue frame.
    push_frame(writer, blue);
    h = kept.header().value();
    ASSERT_TRUE(kept.read_slot_into(h, h.active, into));
    EXPECT_EQ(into, nv12_of(blue, 64, 48));
}

TEST_F(FrameFileTest, AMappingShortenedUnderAnAccessCostsTheAccessNotTheProcess) {
    std::filesystem::create_directories(path().parent_path());
    // Three pages, so a truncation to one page leaves two mapped pages with no file behind them.
    auto file = platform::MappedFile::open_shared(path(), 3 * 4096);
    ASSERT_TRUE(file);
    // A store into the whole mapping while the file is full size succeeds, and the mapping is
    // still attached.
    EXPECT_TRUE(file->fault_guarded([&] { std::memset(file->data(), 1, file->size()); }));
    EXPECT_FALSE(file->detached());
    // Shortened by someone else between any check and the store.
    ASSERT_EQ(::truncate(path().c_str(), 4096), 0);
    // detached() notices that the file is now shorter than the mapping.
    EXPECT_TRUE(file->detached());
    bool done = false;
    // The guarded store runs to its end, yet reports failure; lost() then says some of what was
    // written did not reach the file.
    EXPECT_FALSE(file->fault_guarded([&] {
        std::memset(file->data(), 2, file->size());
        done = true;
    }));
    EXPECT_TRUE(done);
    EXPECT_TRUE(file->lost());
    // The file is as the other process left it; the rest went nowhere.
    EXPECT_EQ(std::filesystem::file_size(path()), 4096u);
}

// An exception from the callback passes through with_writer to the caller and leaves the cell
// broken.
TEST_F(FrameFileTest, ACellWhoseHolderFailedIsBroken) {
    FrameWriterCell cell(open(4, 2));
    EXPECT_THROW(cell.with_writer([](SharedFrameWriter&) { throw std::runtime_error("decoder fell over"); }),
                 std::runtime_error);
    EXPECT_TRUE(cell.broken());
    PendingFrameSlot pending;
    // A broken cell ignores later pushes: the header keeps sequence 0 and no placeholder.
    push_green_frame(cell);
    push_placeholder_frame(cell, pending, uniform(4, 2, 255, 0, 0));
    auto h = header();
    EXPECT_EQ((std::tuple{h.sequence, h.placeholder_valid}), (std::tuple{0ull, 0u}));
}

// One camera's file that does not fit must not take the room the others,
// or the user's root file system, need: nothing of it stays.
TEST_F(FrameFileTest, AFrameFileThatDoesNotFitLeavesNothingBehind) {
    using Disk = odb::testing::SmallDisk;
    std::string skipped;
    int tried = 0;
    for (auto kind : {Disk::Kind::tmpfs, Disk::Kind::ext4}) {
        SCOPED_TRACE(Disk::name(kind));
        // Each kind of file system is mounted with 2 MiB (2u << 20 bytes), so running out of room
        // does not depend on the host's free space.
        Disk disk(temp_home_.root() / Disk::name(kind), kind, 2u << 20);
        if (!disk.mounted()) {
            // Reasons for kinds that could not be mounted are gathered for the skip message or the
            // recorded property.
            skipped += std::string(Disk::name(kind)) + ": " + disk.error() + "; ";
            continue;
        }
        ++tried;
        const auto folder = disk.folder() / "OrvantaVCam";
        std::filesystem::create_directory(folder);
        auto fits = open_shared_frame_file(folder / "frame-a.bin", 32, 24, 30);
        ASSERT_TRUE(fits) << fits.error().message();
        // Room for a few pages, not for a 320x240 file (about 340 KiB).
        disk.fill(64 * 1024);
        const auto free_before = disk.free_bytes();
        auto refused = open_shared_frame_file(folder / "frame-c.bin", 320, 240, 30);
        ASSERT_FALSE(refused);
        // The file is sized with posix_fallocate, so running out of room is an error at open time
        // rather than a fault at a later write.
        EXPECT_EQ(refused.error().message(), "posix_fallocate: No space left on device (os error 28)");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "frame-c.bin")));
        // The refused file is removed and the space fallocate may have taken is given back, so
        // free space is as before.
        EXPECT_EQ(disk.free_bytes(), free_before);
        // The camera that fitted goes on; the other fits once there is room.
        push_frame(*fits, uniform(32, 24, 255, 0, 0));
        EXPECT_EQ(fits->sequence(), 1u);
        // Once the filler file is removed there is room again, and the same open succeeds at full
        // size.
        std::filesystem::remove(disk.filler());
        auto later = open_shared_frame_file(folder / "frame-c.bin", 320, 240, 30);
        ASSERT_TRUE(later) << later.error().message();
        EXPECT_EQ(std::filesystem::file_size(folder / "frame-c.bin"), frame_file_size(320, 240));
    }
    // Passes only if at least one kind was mounted; otherwise the test is skipped with the
    // reasons.
    if (tried == 0)
        GTEST_SKIP() << "no small file system could be mounted here: " << skipped;
    if (!skipped.empty())
        RecordProperty("not_tried_on", skipped);
}

TEST_F(FrameFileTest, AFailedSystemCallIsNamedInTheError) {
    const auto root = temp_home_.root();
    odb::testing::write_file(root / "plain", "not a folder");
    std::filesystem::create_directories(root / "folder" / "frame.bin");
    // Errors name the system call, then the system's message and errno.
    EXPECT_EQ(to_string(FrameFileReader::open(root / "missing.bin").error()),
              "open: No such file or directory (os error 2)");
    EXPECT_EQ(to_string(open_shared_frame_file(root / "plain" / "frame.bin", 4, 2, 30).error()),
              "open: Not a directory (os error 20)");
    // A folder in the file's place is no failure: it is taken away, as any odd file is.
    EXPECT_TRUE(open_shared_frame_file(root / "folder" / "frame.bin", 4, 2, 30));
    EXPECT_EQ(std::filesystem::symlink_status(root / "folder" / "frame.bin").type(), std::filesystem::file_type::regular);
}

TEST_F(FrameFileTest, DefaultPathUsesTheRuntimeFolderOrAPrivateTemporaryOne) {
    // With the runtime directory set, the file goes in a subfolder of it.
    EXPECT_EQ(default_frame_file_path().value(), temp_home_.runtime_dir() / "OrvantaVCam" / "frame.bin");

    // Without XDG_RUNTIME_DIR the path falls back to a subfolder of TMPDIR named with the
    // effective user id, so users of a shared temporary folder do not collide.
    temp_home_.unset_env("XDG_RUNTIME_DIR");
    auto temporary = temp_home_.root() / "tmp";
    std::filesystem::create_directory(temporary);
    temp_home_.set_env("TMPDIR", temporary.string());
    auto folder = temporary / ("OrvantaVCam-" + std::to_string(::geteuid()));
    EXPECT_EQ(default_frame_file_path().value(), folder / "frame.bin");
    // The fallback folder is made with owner-only permissions, 0700.
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);

    // Left open to others: closed again. A link in its place: refused.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    EXPECT_TRUE(default_frame_file_path());
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    std::filesystem::remove(folder);
    std::filesystem::create_directory(temporary / "elsewhere");
    // A link in the folder's place is refused rather than followed.
    std::filesystem::create_directory_symlink(temporary / "elsewhere", folder);
    EXPECT_FALSE(default_frame_file_path());
}

}  // namespace
}  // namespace odb::vcam
