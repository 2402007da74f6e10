// The frame commands as the router runs them, from the registry with their
// JSON arguments, against an in-process headless shell; no camera runs.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/command_registry.h"
#include "core/log.h"
#include "support/headless_shell_test.h"
#include "vcam/scenes/frame_commands.h"
#include "vcam/shared.h"

namespace odb::vcam {
namespace {

class FrameCommandsTest : public odb::testing::HeadlessShellTest {
protected:
    // Console logging is switched off before the shell starts. The commands are registered into
    // the fixture's own registry and share shared_, so tests can inspect the state the commands
    // leave behind.
    void SetUp() override {
        log::set_console_output(false);
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        register_frame_commands(registry_, shared_);
    }

    std::string call(const std::string& name, const std::string& arguments) {
        // Runs a command the way the router does: it looks the command up by name and passes the
        // JSON text along with the command name. A failure becomes "error: " followed by its
        // message, so each test compares plain strings.
        auto reply = registry_.find(name)->body(*app_, app::Arguments(arguments, name));
        return reply ? *reply : "error: " + reply.error().message();
    }

    std::filesystem::path logs() const { return temp_home_.root() / "frame-logs"; }
    // Scans every file in the log folder line by line. It returns true as soon as any line
    // contains the text.
    bool logged(std::string_view text) const {
        for (const auto& entry : std::filesystem::directory_iterator(logs())) {
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);)
                if (line.find(text) != std::string::npos)
                    return true;
        }
        return false;
    }

    Runtime runtime_{2};
    VcamShared shared_;
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
};

TEST_F(FrameCommandsTest, FramesForIdsNoCameraHasLeaveNoStateAndFoldTheirWarnings) {
    // The file log is started before the capture, so the startup line is written to disk while
    // later warnings are also collected in memory.
    log::init(logs());
    log::info("app_lib", "Application starting...");
    log::ScopedCapture capture;
    // An id of a megabyte is shown by its beginning and its size.
    const std::string huge(1'000'000, 'i');
    // Even an unknown output id gets the reply "null", so a frame for a missing camera is not an
    // error for the caller.
    ASSERT_EQ(call("send_virtual_frame",
                   fmt::format(R"({{"outputId":"{}","frameData":[255,216,255],"width":1,"height":1}})", huge)),
              "null");
    // With 20,000 distinct unknown ids, none may leave an active output or a frame slot behind,
    // and the warnings must fold into fewer than 50 records.
    constexpr int kIds = 20'000;
    for (int i = 0; i < kIds; ++i)
        ASSERT_EQ(call("send_virtual_frame",
                       fmt::format(R"({{"outputId":"ghost-{}","frameData":[255,216,255],"width":1,"height":1}})", i)),
                  "null");
    EXPECT_TRUE(shared_.virtual_cameras->lock()->active_outputs.empty());
    EXPECT_TRUE(shared_.frame_slots->lock()->empty());
    const auto texts = capture->texts("app_lib");
    ASSERT_FALSE(texts.empty());
    // The first warning shows only the first 200 bytes of the id, then an ellipsis and the shown
    // and total sizes, so a 1,000,000-byte id cannot flood the log.
    EXPECT_EQ(texts.front(), "send_virtual_frame: no device found for '" + std::string(200, 'i') +
                                 "\u2026 (200 of 1000000 bytes)' (devices: [])");
    // The first of the kind, then a count every window at most.
    EXPECT_LT(texts.size(), 50u);
    // The line logged before the capture began still reaches the log file, in the form
    // "[target][LEVEL] text".
    EXPECT_TRUE(logged("][app_lib][INFO] Application starting..."));
}

}  // namespace
}  // namespace odb::vcam
