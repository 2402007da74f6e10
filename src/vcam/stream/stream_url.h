#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url_credentials.h"

namespace odb::vcam {

// The relay runs what its source names (go2rtc's exec: and ffmpeg: sources
// start programs), so it is only given camera addresses: rtsp, rtsps,
// rtspx, http and https in any letter case, else "Unsupported stream URL: {}".
Result<void> check_relay_source(std::string_view url);

// What go2rtc is given: rtsps:// (any case) becomes rtspx://, its name for
// RTSP over TLS without a certificate check; anything else stays.
std::string relay_source_url(std::string_view url);

// A player would read an address starting with "-" as one of its options:
// "Invalid stream URL: {}".
Result<void> check_player_url(std::string_view url);

}  // namespace odb::vcam
