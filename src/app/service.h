#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace odb::app {

// Long-lived work on a thread of its own that ends when asked: the body
// watches its stop token (wait on it, poll it, or hang a std::stop_callback
// on it to wake a blocking call) and cleans up on its way out.
class Service {
public:
    using Body = std::function<void(std::stop_token stop)>;

    // Starts `body` at once; fails only when no thread can be made.
    static Result<std::unique_ptr<Service>> start(std::string name, Body body);
    ~Service();  // stops with the default bound when still running
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& name() const { return name_; }
    bool finished() const;

    void request_stop() { thread_.request_stop(); }
    // Asks the body to stop and waits up to `bound` for it to end. True when
    // it ended and was joined; false when it is still running, in which case
    // the thread is left to end with the process.
    bool stop(std::chrono::milliseconds bound);

private:
    struct Completion;
    Service(std::string name, std::shared_ptr<Completion> completion);

    std::string name_;
    std::shared_ptr<Completion> completion_;
    std::jthread thread_;
};

// The services started at start-up, stopped together in reverse order.
class ServiceRegistry {
public:
    // Kept of the total for each service still to stop, so one that ignores
    // its stop cannot leave those after it no time at all.
    static constexpr auto kReservePerLater = std::chrono::milliseconds(300);

    ServiceRegistry() = default;
    explicit ServiceRegistry(std::chrono::milliseconds reserve_per_later) : reserve_per_later_(reserve_per_later) {}
    ServiceRegistry(const ServiceRegistry&) = delete;
    ServiceRegistry& operator=(const ServiceRegistry&) = delete;

    // Starts a service; refused once stop_all() has begun.
    Result<void> start(std::string name, Service::Body body);

    // Stops every service, the last started first, one at a time, each
    // waited for within what is left of `total`, less a reserve for each
    // service still to stop (and at least a short grace); logs the ones
    // that did not end in time.
    void stop_all(std::chrono::milliseconds total);

    // The names of the services started so far, in start order.
    std::vector<std::string> names() const;

private:
    std::chrono::milliseconds reserve_per_later_ = kReservePerLater;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Service>> services_;
};

}  // namespace odb::app
