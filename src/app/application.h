#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "app/command_registry.h"
#include "app/service.h"
#include "core/runtime.h"
#include "platform/shell.h"

namespace odb::app {

// The application handle every command, task, service and callback
// receives: the desktop shell, the task runtime, the services, the
// managed state and the command registry.
class Application {
public:
    Application(platform::Shell& shell, Runtime& runtime) : shell_(shell), runtime_(runtime) {}
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    platform::Shell& shell() { return shell_; }
    Runtime& runtime() { return runtime_; }
    ServiceRegistry& services() { return services_; }

    // Managed state, one record per type, registered once at start-up.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        managed_[std::type_index(typeid(T))] = std::move(state);
    }
    // Empty until it was registered.
    template <class T>
    std::shared_ptr<T> state() {
        std::lock_guard lock(mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // The commands, installed once when start-up has registered them all;
    // empty (every name unknown) before.
    void install_commands(CommandRegistry registry) {
        auto frozen = std::make_shared<const CommandRegistry>(std::move(registry));
        std::lock_guard lock(mutex_);
        commands_ = std::move(frozen);
    }
    std::shared_ptr<const CommandRegistry> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

    // True for the first caller only: the program's ending has begun.
    bool begin_ending() { return !ending_.exchange(true); }
    bool ending() const { return ending_.load(); }

private:
    platform::Shell& shell_;
    Runtime& runtime_;
    ServiceRegistry services_;
    std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
    std::shared_ptr<const CommandRegistry> commands_;
    std::atomic<bool> ending_{false};
};

}  // namespace odb::app
