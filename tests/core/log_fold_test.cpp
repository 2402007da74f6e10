#include "core/log_fold.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace odb::log {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";

class LogFoldTest : public ::testing::Test {
protected:
    LogFoldTest() { set_console_output(false); }
    LogFold fold() {
        return LogFold(kFoldWindow, [this] { return LogFold::Clock::time_point{} + elapsed_; });
    }
    std::vector<std::string> texts() { return capture_->texts(kTarget); }

    LogFold::Clock::duration elapsed_{};
    ScopedCapture capture_;
};

TEST_F(LogFoldTest, AStormOfOneWarningIsOneLineAndThenItsCountEveryWindow) {
    const std::string line = "Frame file '/run/frame-a.bin' was shortened, removed or replaced by another process; "
                             "making it anew";
    {
        auto folded = fold();
        // 1,761 repeats over 30 s, as a truncation storm gives them.
        for (int i = 0; i < 1761; ++i) {
            elapsed_ = std::chrono::milliseconds(i * 17);
            folded.warn(kTarget, "Frame file '{}' was shortened, removed or replaced by another process; making it anew",
                        "/run/frame-a.bin");
        }
        EXPECT_EQ(texts(), (std::vector<std::string>{line, line + " (repeated 589 times in the last 10s)",
                                                     line + " (repeated 589 times in the last 10s)"}));
        // The rest is told when the fold ends.
        elapsed_ += 1s;
    }
    auto all = texts();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back(), line + " (repeated 582 times in the last 10s)");
    for (const auto& record : capture_->records())
        EXPECT_EQ(record.level, Level::warn);
}

TEST_F(LogFoldTest, EachKindIsFoldedOnItsOwnAndAQuietOneIsWrittenPlainAgain) {
    auto folded = fold();
    folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
    folded.error(kTarget, "Failed to create shared memory: {}", "posix_fallocate: No space left on device");
    folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
    // Of the same kind: counted with it.
    folded.warn(kTarget, "frame processor: decode failed: {}", "not a PNG or JPEG picture");
    elapsed_ = 3s;
    folded.error(kTarget, "Failed to create shared memory: {}", "posix_fallocate: No space left on device");
    elapsed_ = 12s;
    // A window over: the count and the new line together.
    folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
    elapsed_ = 40s;
    // Nothing folded since: written as it is.
    folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
    folded.flush();
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "frame processor: decode failed: bad JPEG",
                           "Failed to create shared memory: posix_fallocate: No space left on device",
                           "frame processor: decode failed: bad JPEG (repeated 3 times in the last 12s)",
                           "frame processor: decode failed: bad JPEG",
                           "Failed to create shared memory: posix_fallocate: No space left on device (repeated 1 "
                           "time in the last 1s)",
                       }));
}

// A storm of nine warnings in turn, each carrying a number, as a sender of
// pictures of ever other sizes gives them: the lines before it stay in the
// log file.
TEST_F(LogFoldTest, NineWarningsInTurnThatDifferInANumberFoldAndTheEarlierLinesStay) {
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-fold-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    init(folder / "logs");
    log::info(kTarget, "the line before the storm");
    {
        auto folded = fold();
        for (int i = 0; i < 9000; ++i) {
            elapsed_ = std::chrono::milliseconds(i);
            const int width = 1921 + i;
            switch (i % 9) {
            case 0: folded.warn(kTarget, "frame processor: decode failed: image of {}x1080 pixels is larger than "
                                         "the camera's 1920x1080", width); break;
            case 1: folded.warn(kTarget, "warning one of {}", width); break;
            case 2: folded.warn(kTarget, "warning two of {}", width); break;
            case 3: folded.warn(kTarget, "warning three of {}", width); break;
            case 4: folded.warn(kTarget, "warning four of {}", width); break;
            case 5: folded.warn(kTarget, "warning five of {}", width); break;
            case 6: folded.warn(kTarget, "warning six of {}", width); break;
            case 7: folded.error(kTarget, "warning seven of {}", width); break;
            case 8: folded.error(kTarget, "warning eight of {}", width); break;
            }
        }
    }
    const auto all = texts();
    // Each kind's first line, and its count when the fold ends.
    EXPECT_EQ(all.size(), 1 + 9 * 2u) << ::testing::PrintToString(all);
    EXPECT_EQ(all.at(1), "frame processor: decode failed: image of 1921x1080 pixels is larger than the camera's 1920x1080");
    EXPECT_EQ(all.at(10), "frame processor: decode failed: image of 10912x1080 pixels is larger than the camera's "
                          "1920x1080 (repeated 999 times in the last 9s)");
    EXPECT_EQ(all.back(), "warning eight of 10920 (repeated 999 times in the last 9s)");
    std::ifstream file(folder / "logs" / "orvanta-desk-bridge.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("the line before the storm"), std::string::npos);
    std::filesystem::remove_all(folder);
}

// A burst is told once its window is over, with the span of its repeats,
// not when the next repeat comes an hour later.
TEST_F(LogFoldTest, ABurstsCountIsToldAtTheWindowsEndWithTheBurstsSpan) {
    auto folded = fold();
    for (int i = 0; i < 50; ++i) {
        elapsed_ = std::chrono::milliseconds(i * 20);
        folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
    }
    elapsed_ = 9s;
    folded.tell_due();
    EXPECT_EQ(texts(), std::vector<std::string>{"frame processor: decode failed: bad JPEG"});
    elapsed_ = 10s;
    folded.tell_due();
    const std::vector<std::string> told = {"frame processor: decode failed: bad JPEG",
                                           "frame processor: decode failed: bad JPEG (repeated 49 times in the last 1s)"};
    EXPECT_EQ(texts(), told);
    elapsed_ = 3601s;
    folded.tell_due();
    folded.flush();
    EXPECT_EQ(texts(), told);
}

// On the steady clock nobody calls tell_due(): the log's own thread tells
// the count though nothing is written after the burst.
TEST_F(LogFoldTest, OnTheSteadyClockABurstIsToldWithoutAnotherWrite) {
    LogFold folded(500ms);
    for (int i = 0; i < 3; ++i)
        folded.warn(kTarget, "Frame file '{}' {}; making it anew", "/run/frame-a.bin", "was shortened");
    const std::string line = "Frame file '/run/frame-a.bin' was shortened; making it anew";
    EXPECT_TRUE(testing::wait_until([&] {
        auto all = texts();
        return !all.empty() && all.back().starts_with(line + " (repeated ");
    })) << ::testing::PrintToString(texts());
    EXPECT_EQ(texts().front(), line);
}

}  // namespace
}  // namespace odb::log
