/*
 * Pairs a value with its own mutex so it is touched only while locked, through a Guard that owns
 * the lock until destroyed; SharedHandle lets several owners share one.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace odb {

// A value behind its own mutex, reached only through a guard that holds the lock.
template <class T>
class Shared {
public:
    template <class... Args>
    explicit Shared(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Shared;
        // The lock is moved in, so the mutex stays held for the Guard's whole life and is released
        // when it is destroyed.
        Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }

    std::optional<Guard> try_lock() {
        // Returns nullopt at once instead of waiting when another thread holds the lock.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return Guard(std::move(lock), &value_);
    }

    // A copy taken under the lock.
    T snapshot() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    T value_;
};

template <class T>
using SharedHandle = std::shared_ptr<Shared<T>>;

template <class T, class... Args>
SharedHandle<T> make_shared_handle(Args&&... args) {
    return std::make_shared<Shared<T>>(std::forward<Args>(args)...);
}

}  // namespace odb
