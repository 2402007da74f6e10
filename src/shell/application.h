#pragma once

#include <memory>
#include <mutex>

#include "core/runtime.h"
#include "platform/shell.h"
#include "shell/app_state.h"

namespace odb::shell {

// The application handle every command, task and callback receives: the
// desktop shell, the task runtime and the managed state.
class Application {
public:
    Application(platform::Shell& shell, Runtime& runtime) : shell_(shell), runtime_(runtime) {}

    platform::Shell& shell() { return shell_; }
    Runtime& runtime() { return runtime_; }

    // Registered once by setup, before any command can arrive.
    void manage(std::shared_ptr<AppState> state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    // Empty until setup registered it.
    std::shared_ptr<AppState> state() {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    platform::Shell& shell_;
    Runtime& runtime_;
    std::mutex mutex_;
    std::shared_ptr<AppState> state_;
};

}  // namespace odb::shell
