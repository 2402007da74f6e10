#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace odb::ha {

// The command filters the session holds, shared by the session and the
// command loop. A clean session forgets them at every reconnection, so the
// session issues them again after each later acknowledgement.
class Subscriptions {
public:
    void add(const std::string& filter) {
        std::lock_guard lock(mutex_);
        if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end())
            filters_.push_back(filter);
    }
    void remove(const std::string& filter) {
        std::lock_guard lock(mutex_);
        std::erase(filters_, filter);
    }
    // In the order they were first added.
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return filters_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> filters_;
};

}  // namespace odb::ha
