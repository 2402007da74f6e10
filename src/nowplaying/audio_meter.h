#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/service.h"
#include "core/error.h"

namespace odb::nowplaying {

// Receives every level a meter measures.
using LevelSink = std::function<void(float level)>;

// The audio level meters of the Settings page. They run one at a time on
// one runner thread, a service of the program, so the ending stops and
// joins the meter with every other service. Each started meter has a
// generation: starting one ends the previous for sure, and a request left
// behind by a later start or a stop never runs.
class AudioMeters : public std::enable_shared_from_this<AudioMeters> {
public:
    // `stop_flag` true means every meter is to end.
    explicit AudioMeters(std::shared_ptr<std::atomic<bool>> stop_flag) : stop_flag_(std::move(stop_flag)) {}

    // Ends the running meter, raises the flag for 100 ms, lowers it and asks
    // the runner for a meter on `device`. Blocks for those 100 ms.
    void start(std::string device);
    // Raises the flag: the running meter ends and no pending one starts.
    void stop();

    // Starts the runner the first time, through `start_thread` with the
    // runner's body (which keeps this object alive); `emit` then receives
    // every meter's levels. The object must be owned by a shared_ptr.
    Result<void> ensure_runner(const std::function<Result<void>(app::Service::Body)>& start_thread, LevelSink emit);

    // The runner's body: runs the requested meters, one after another,
    // until `stop` is requested.
    void serve(std::stop_token stop, const LevelSink& emit);

private:
    struct Request {
        std::string device;
        std::uint64_t generation;
    };
    void run_meter(const Request& request, std::stop_token stop, const LevelSink& emit);

    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable_any requested_;
    std::optional<Request> request_;
    bool runner_started_ = false;
};

}  // namespace odb::nowplaying
