#include "core/log_fold.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(texts(), (std::vector<std::string>{line, line + " (repeated 589 times in the last 11s)",
                                                     line + " (repeated 589 times in the last 11s)"}));
        // The rest is told when the fold ends.
        elapsed_ += 1s;
    }
    auto all = texts();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back(), line + " (repeated 582 times in the last 11s)");
    for (const auto& record : capture_->records())
        EXPECT_EQ(record.level, Level::warn);
}

TEST_F(LogFoldTest, EachTextIsFoldedOnItsOwnAndAQuietOneIsWrittenPlainAgain) {
    auto folded = fold();
    folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
    folded.error(kTarget, "Failed to create shared memory: {}", "posix_fallocate: No space left on device");
    folded.warn(kTarget, "frame processor: decode failed: {}", "bad JPEG");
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
                           "frame processor: decode failed: not a PNG or JPEG picture",
                           "frame processor: decode failed: bad JPEG (repeated 2 times in the last 12s)",
                           "frame processor: decode failed: bad JPEG",
                           "Failed to create shared memory: posix_fallocate: No space left on device (repeated 1 "
                           "time in the last 40s)",
                       }));
}

}  // namespace
}  // namespace odb::log
