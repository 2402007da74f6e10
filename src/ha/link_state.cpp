/*
 * Keeps the device's published state and the connection status in step for the session thread and
 * the power line. Each method changes offline_for_ or linked_ and reports through its callback
 * while holding the one mutex, so reports from the two threads arrive in the order of their
 * changes.
 */
#include "ha/link_state.h"

#include <fmt/format.h>

namespace odb::ha {

void LinkState::going_offline(std::string_view action, bool held, const Tell& tell) {
    std::lock_guard lock(mutex_);
    offline_for_ = std::string(action);
    // An action that is not held leaves the status as it was, though offline_for_ still decides
    // what a relink publishes.
    if (held && linked_)
        tell_linked(tell);
}

void LinkState::online_again(const Tell& tell) {
    std::lock_guard lock(mutex_);
    offline_for_.reset();
    if (linked_)
        tell_linked(tell);
}

void LinkState::link_lost(const std::function<void()>& tell) {
    std::lock_guard lock(mutex_);
    linked_ = false;
    tell();
}

std::optional<std::string> LinkState::linked_again(const std::function<void(std::string_view payload)>& publish,
                                                   const Tell& tell) {
    std::lock_guard lock(mutex_);
    linked_ = true;
    publish(offline_for_ ? "offline" : "online");
    tell_linked(tell);
    return offline_for_;
}

void LinkState::tell_linked(const Tell& tell) const {
    if (offline_for_)
        tell(status::LinkedOffline{fmt::format("Offline for the {}: waiting for its command to end", *offline_for_)});
    else
        tell(status::Connected{});
}

}  // namespace odb::ha
