/*
 * Runs each named body on its own jthread and stops it within a time bound. The Service and its
 * thread share a Completion whose flag the thread sets once the body returns; stop() waits on that
 * flag, then joins, or detaches once the bound has passed. ServiceRegistry owns the services under
 * a mutex and stops them newest first against one shared deadline.
 */
#include "app/service.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/log.h"

namespace odb::app {

namespace {
constexpr char kTarget[] = "app_lib";
constexpr auto kDefaultBound = std::chrono::milliseconds(1000);
// Even past the total bound, a service asked late gets a moment to end cleanly.
constexpr auto kLeastGrace = std::chrono::milliseconds(50);
}  // namespace

// Shared with the thread, so a detached thread can still set its flag after the Service is
// destroyed.
struct Service::Completion {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
};

Service::Service(std::string name, std::shared_ptr<Completion> completion)
    : name_(std::move(name)), completion_(std::move(completion)) {}

Result<std::unique_ptr<Service>> Service::start(std::string name, Body body) {
    auto completion = std::make_shared<Completion>();
    std::unique_ptr<Service> service(new Service(name, completion));
    try {
        // Captures copies and no pointer to the Service, which a detached thread may outlive.
        service->thread_ = std::jthread([name, completion, body = std::move(body)](std::stop_token stop) {
            guarded(fmt::format("Service {}", name), [&] { body(stop); });
            std::lock_guard lock(completion->mutex);
            completion->finished = true;
            completion->ended.notify_all();
        });
    } catch (const std::system_error& e) {
        return fail(fmt::format("Failed to start {}: {}", name, e.what()));
    }
    return service;
}

Service::~Service() {
    if (thread_.joinable())
        stop(kDefaultBound);
}

bool Service::finished() const {
    std::lock_guard lock(completion_->mutex);
    return completion_->finished;
}

bool Service::stop(std::chrono::milliseconds bound) {
    if (!thread_.joinable())
        return true;
    thread_.request_stop();
    bool ended = false;
    {
        std::unique_lock lock(completion_->mutex);
        // The predicate covers spurious wakeups and a body that ended before the wait; false means
        // the bound ran out.
        ended = completion_->ended.wait_for(lock, bound, [&] { return completion_->finished; });
    }
    if (ended) {
        thread_.join();
        return true;
    }
    log::warn(kTarget, "Service {} did not stop within {} ms", name_, bound.count());
    // Once detached, the jthread's destructor neither requests stop nor joins, so destroying the
    // Service cannot hang.
    thread_.detach();
    return false;
}

Result<void> ServiceRegistry::start(std::string name, Service::Body body) {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return fail(fmt::format("Failed to start {}: the program is shutting down", name));
    auto service = TRY(Service::start(std::move(name), std::move(body)));
    services_.push_back(std::move(service));
    return {};
}

void ServiceRegistry::stop_all(std::chrono::milliseconds total) {
    std::vector<std::unique_ptr<Service>> services;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Swapped out under the lock so the slow stops run without holding it, and start() is
        // refused from here on.
        services.swap(services_);
    }
    // One at a time: a service may still rely on those started before it
    // (the session a loop publishes to) while it stops.
    const auto deadline = std::chrono::steady_clock::now() + total;
    for (auto it = services.rbegin(); it != services.rend(); ++it) {
        const auto later = std::distance(it, services.rend()) - 1;
        // later counts the services still to stop after this one. With 1000 ms total, 300 ms
        // reserve and three services, the newest gets 1000 − 600 = 400 ms; if it spends them all,
        // the next gets 600 − 300 = 300 ms; anything below 50 ms is raised to the grace.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)(*it)->stop(std::max(left - reserve_per_later_ * later, kLeastGrace));
    }
}

std::vector<std::string> ServiceRegistry::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& service : services_)
        names.push_back(service->name());
    return names;
}

}  // namespace odb::app
