#pragma once

// What the device's state topic says and the connection status shows while
// the link is up. Two threads change it: the session, as the link drops and
// comes back, and the command loop's power line, while a shutdown or restart
// is under way. Each change and what it tells happen under one lock, and the
// power line publishes only after its change: the last word on the broker
// and in the status is always the one that holds now.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ha/messages.h"

namespace odb::ha {

class LinkState {
public:
    using Tell = std::function<void(StatusUpdate)>;

    // The power line: a shutdown or restart goes ahead, so "offline" stands
    // from now on (the caller publishes it next); `held` (its command still
    // runs), the status says so while linked.
    void going_offline(std::string_view action, bool held, const Tell& tell);
    // The power line: the held shutdown or restart failed, "online" again
    // (the caller publishes it next), and the status connected while linked.
    void online_again(const Tell& tell);

    // The session: the link dropped; `tell` reports it.
    void link_lost(const std::function<void()>& tell);
    // The session: linked again. `publish` queues the state payload as it
    // stands now (it must not wait), then the status is told. The action
    // that keeps the PC offline, if any.
    std::optional<std::string> linked_again(const std::function<void(std::string_view payload)>& publish,
                                            const Tell& tell);

private:
    // Under the lock.
    void tell_linked(const Tell& tell) const;

    std::mutex mutex_;
    bool linked_ = true;
    std::optional<std::string> offline_for_;
};

}  // namespace odb::ha
