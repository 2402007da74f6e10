// The one ending of the program against a real application: its services,
// a child that must not outlive it and one that may.
#include "shell/shutdown.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/headless/headless_shell.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Each test gets a fresh headless shell and application rooted in a temporary home. A fake relay
// script comes first on PATH, so starting the odb-relay program runs a shell that only sleeps.
class ShutdownTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        platform::HeadlessOptions options;
        options.app_data_dir = temp_home_.root() / "data";
        options.log_dir = temp_home_.root() / "logs";
        // A creation failure stops SetUp here, so the later steps never run against a null shell.
        auto created = platform::HeadlessShell::create({}, options);
        ASSERT_TRUE(created) << created.error().full_text();
        shell_ = std::move(*created);
        app_ = std::make_unique<app::Application>(*shell_, runtime_);

        // Stand-ins first on PATH: a relay that waits until it is ended.
        auto bin = temp_home_.root() / "bin";
        std::filesystem::create_directories(bin);
        // exec replaces the shell with sleep, so the process signalled at shutdown is the sleep
        // itself.
        testing::write_file(bin / "odb-relay", "#!/bin/sh\nexec sleep 300\n");
        std::filesystem::permissions(bin / "odb-relay", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // Falls back to a minimal PATH when none is set, so sleep is still found.
        temp_home_.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    void TearDown() override {
        // Kills and reaps any child a test left running, including the player that shutdown
        // deliberately spares.
        for (auto* child : {&relay_, &player_})
            if (*child && (*child)->running()) {
                (*child)->kill();
                (void)(*child)->wait();
            }
        // A service still running when the test ends would outlive what it uses.
        release_stubborn();
    }

    // Starts the relay with its output discarded; kill_at_shutdown decides whether shut_down must
    // end it.
    std::optional<platform::Process> start_relay(bool kill_at_shutdown) {
        auto started = platform::Process::start({.program = "odb-relay",
                                                 .output = platform::ProcessOutput::discard,
                                                 .kill_at_shutdown = kill_at_shutdown});
        EXPECT_TRUE(started) << started.error().full_text();
        if (!started)
            return std::nullopt;
        return std::move(*started);
    }

    // Records its name once it ends, and whether the relay still ran then.
    app::Service::Body recording(std::string name) {
        return [this, name](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // The predicate never becomes true, so the wait returns only when the service's stop
            // is requested.
            woken.wait(lock, stop, [] { return false; });
            std::lock_guard record(ended_mutex_);
            // Records whether the relay was still alive when this service ended. The tests expect
            // it was, which shows the services stop before the children are ended.
            ended_.push_back(name + (relay_ && relay_->running() ? " (relay running)" : ""));
        };
    }

    std::vector<std::string> ended() {
        std::lock_guard lock(ended_mutex_);
        return ended_;
    }

    // Lets the stubborn service return and waits until it has. When no stubborn service was
    // started, stubborn_running_ is false and the wait returns at once.
    void release_stubborn() {
        {
            std::lock_guard lock(stubborn_mutex_);
            stubborn_released_ = true;
        }
        stubborn_changed_.notify_all();
        std::unique_lock lock(stubborn_mutex_);
        stubborn_changed_.wait(lock, [&] { return !stubborn_running_; });
    }

    // Declared before shell_ and app_, so it is destroyed after the application that was built
    // from it.
    Runtime runtime_{2};
    std::unique_ptr<platform::HeadlessShell> shell_;
    std::unique_ptr<app::Application> app_;
    std::optional<platform::Process> relay_;
    std::optional<platform::Process> player_;
    std::mutex ended_mutex_;
    std::vector<std::string> ended_;
    std::mutex stubborn_mutex_;
    std::condition_variable stubborn_changed_;
    bool stubborn_released_ = false;
    bool stubborn_running_ = false;
};

TEST_F(ShutdownTest, StopsTheServicesLastStartedFirstAndThenEndsTheChildrenThatMustNotOutliveUs) {
    relay_ = start_relay(true);
    player_ = start_relay(false);
    ASSERT_TRUE(relay_ && player_);
    // Started in this order so that the expected record shows the reverse order.
    ASSERT_TRUE(app_->services().start("mqtt session", recording("mqtt session")));
    ASSERT_TRUE(app_->services().start("status forwarder", recording("status forwarder")));
    ASSERT_TRUE(app_->services().start("now playing", recording("now playing")));

    EXPECT_TRUE(shut_down(*app_));
    EXPECT_THAT(ended(), ElementsAre("now playing (relay running)", "status forwarder (relay running)",
                                     "mqtt session (relay running)"));
    // Ended and reaped before shut_down returned; the other child goes on.
    EXPECT_FALSE(relay_->running());
    auto status = relay_->wait();
    // Either signal is accepted as the relay's ending.
    EXPECT_TRUE(status.signal == SIGTERM || status.signal == SIGKILL) << status.text();
    EXPECT_TRUE(player_->running());

    // A second call returns false and does nothing more.
    EXPECT_FALSE(shut_down(*app_)) << "the ending runs once";
    EXPECT_TRUE(app_->ending());
    // Once the application is ending, its service set refuses new services.
    auto late = app_->services().start("late", recording("late"));
    EXPECT_FALSE(late);
}

TEST_F(ShutdownTest, AServiceThatIgnoresItsStopIsLeftBehindAndTheEndingStillFinishesInTime) {
    log::ScopedCapture capture;
    relay_ = start_relay(true);
    ASSERT_TRUE(relay_);
    ASSERT_TRUE(app_->services().start("mqtt session", recording("mqtt session")));
    // Set before the service starts, so that TearDown's release_stubborn waits for it to return.
    stubborn_running_ = true;
    // This body ignores its stop token and returns only after release_stubborn.
    ASSERT_TRUE(app_->services().start("stubborn", [this](std::stop_token) {
        std::unique_lock lock(stubborn_mutex_);
        stubborn_changed_.wait(lock, [&] { return stubborn_released_; });
        stubborn_running_ = false;
        stubborn_changed_.notify_all();
    }));

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(shut_down(*app_));
    const auto took = std::chrono::steady_clock::now() - begun;

    // The bound is the whole ending's, with room for a loaded machine.
    EXPECT_LT(took, kShutdownBound + 2s);
    auto warnings = capture->texts("app_lib");
    EXPECT_TRUE(std::ranges::any_of(warnings, [](const std::string& text) {
        // The warning is matched by its beginning only.
        return text.starts_with("Service stubborn did not stop within ");
    })) << ::testing::PrintToString(warnings);
    // Those started before it were still stopped, and so was the child.
    EXPECT_THAT(ended(), ElementsAre("mqtt session (relay running)"));
    EXPECT_FALSE(relay_->running());
}

}  // namespace
}  // namespace odb::shell
