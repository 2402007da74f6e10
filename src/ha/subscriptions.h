#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "ha/status_report.h"

namespace odb::ha {

// The command filters the session holds, shared by the session and the
// command loop, each with the command it was subscribed for. A clean session
// forgets them at every reconnection, so the session issues them again after
// each later acknowledgement.
class Subscriptions {
public:
    // `command` is what a message on `filter` asks for: a fixed command
    // ("shutdown", "test_notify", ...) or "notify_" and a profile's name.
    // A filter already held for another command (two profile names with
    // one topic key) is refused, logged and left as it was: false.
    bool add(const std::string& filter, const std::string& command) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.filter == filter; });
        if (found == entries_.end()) {
            entries_.push_back({filter, command});
            return true;
        }
        if (found->command == command)
            return true;
        log::warn(kLinkTarget, "Not subscribing to {} for {}: the topic already carries {}", filter, command,
                  found->command);
        return false;
    }
    // Drops the filter held for `command`. One held for another command
    // stays, logged: false (the caller leaves that topic alone).
    bool remove(const std::string& filter, const std::string& command) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.filter == filter; });
        if (found == entries_.end())
            return true;
        if (found->command != command) {
            log::warn(kLinkTarget, "Not unsubscribing from {} for {}: the topic carries {}", filter, command,
                      found->command);
            return false;
        }
        entries_.erase(found);
        return true;
    }
    // In the order they were first added.
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> filters;
        for (const auto& entry : entries_)
            filters.push_back(entry.filter);
        return filters;
    }
    // The command of a message's topic: only a topic that is exactly one of
    // the filters has one. The filters hold no wildcards, so a topic that
    // merely ends like a command (a profile named "x/shutdown") is none.
    std::optional<std::string> command_of(const std::string& topic) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (entry.filter == topic)
                return entry.command;
        return std::nullopt;
    }

private:
    struct Entry {
        std::string filter;
        std::string command;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace odb::ha
