#pragma once

#include <utility>

#include "core/channel.h"
#include "ha/messages.h"

namespace odb::ha {

inline constexpr char kLinkTarget[] = "app_lib::ha_client";

// A status message for the forwarder; once the forwarder is gone nobody
// reads them, so a failed send is dropped.
inline void report(Sender<StatusUpdate>& status, StatusUpdate update) { (void)status.send(std::move(update)); }

}  // namespace odb::ha
