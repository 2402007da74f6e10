#pragma once

// An in-process headless shell whose loop runs on a thread of its own, so
// that a test can call into it from the test's thread as the features do.
// Tests that use it link odb_shell_headless.

#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.h"
#include "support/temp_home.h"

namespace odb::testing {

class HeadlessShellTest : public TempHomeTest {
protected:
    // Options with the shell's data and log folders inside the test's home.
    platform::HeadlessOptions headless_options() const {
        platform::HeadlessOptions options;
        options.app_data_dir = temp_home_.root() / "data";
        options.log_dir = temp_home_.root() / "logs";
        return options;
    }

    // Creates the shell and returns once its loop runs (a fatal failure
    // when it cannot be created).
    void start_shell(platform::HeadlessOptions options) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, options = std::move(options), ready = std::move(ready)]() mutable {
            auto created = platform::HeadlessShell::create({}, options);
            if (!created) {
                ready.set_value(false);
                return;
            }
            shell_ = std::move(*created);
            shell_->run([&]() -> Result<void> {
                shell_->post([&ready] { ready.set_value(true); });
                return {};
            });
        });
        ASSERT_TRUE(started.get());
    }

    void TearDown() override {
        if (shell_)
            shell_->exit(0);
        if (thread_.joinable())
            thread_.join();
    }

    std::unique_ptr<platform::HeadlessShell> shell_;

private:
    std::thread thread_;
};

}  // namespace odb::testing
