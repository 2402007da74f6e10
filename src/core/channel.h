#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace odb {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable_any not_empty;
    std::condition_variable_any not_full;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    std::size_t waiting_senders = 0;  // held by a full queue
    bool receiver_alive = true;

    bool has_room() const { return !receiver_alive || queue.size() < capacity; }
};
}  // namespace detail

inline constexpr char kChannelClosed[] = "channel closed";
inline constexpr char kChannelSendStopped[] = "send stopped";

template <class T>
class Receiver;

// The sending end of a bounded channel. Copies are further senders; the
// receiver sees the end once every sender is gone.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits while the channel is full; fails once the receiver is gone.
    Result<void> send(T value) {
        std::unique_lock lock(state_->mutex);
        if (!state_->has_room()) {
            ++state_->waiting_senders;
            state_->not_full.wait(lock, [&] { return state_->has_room(); });
            --state_->waiting_senders;
        }
        if (!state_->receiver_alive)
            return fail(kChannelClosed);
        state_->queue.push_back(std::move(value));
        state_->not_empty.notify_one();
        return {};
    }

    // As send(), but gives up when `stop` is requested while the channel is
    // full, so a stopping thread is never held by a slow receiver.
    Result<void> send(T value, std::stop_token stop) {
        std::unique_lock lock(state_->mutex);
        bool room = state_->has_room();
        if (!room) {
            ++state_->waiting_senders;
            room = state_->not_full.wait(lock, stop, [&] { return state_->has_room(); });
            --state_->waiting_senders;
        }
        if (!state_->receiver_alive)
            return fail(kChannelClosed);
        if (!room)
            return fail(kChannelSendStopped);
        state_->queue.push_back(std::move(value));
        state_->not_empty.notify_one();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0)
            state_->not_empty.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Dropping it makes every later send fail.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; empty once every sender is gone and the queue is drained.
    std::optional<T> receive() { return receive(std::stop_token{}); }

    // As receive(), but also ends (empty) when `stop` is requested.
    std::optional<T> receive(std::stop_token stop) {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    // As receive(), giving up after `timeout`.
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

    // True once every sender is gone and nothing is left to receive.
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // How many sends wait for room right now: a receiver that falls behind
    // shows here.
    std::size_t waiting_senders() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiting_senders;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty())
            return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->not_full.notify_one();
        return value;
    }

    void close() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->not_full.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel of `capacity` values: many senders, one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace odb
