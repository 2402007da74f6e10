#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::nowplaying {

// What a lookup learned; either may be absent.
struct TrackMatch {
    std::optional<std::string> title;
    std::optional<std::string> artist;
};

// Reads a successful answer of AcoustID's v2 lookup: the best scored result
// that has recordings (a later one wins a tie), its first recording's title
// and first artist. "Failed to parse AcoustID response" for a body that is
// not JSON, "AcoustID error: {}" when the service reports one. Logs what it
// found under app_lib::now_playing.
Result<TrackMatch> read_acoustid_answer(std::string_view body);

// A body as a message quotes it: at most 200 bytes, then its size.
std::string quoted_body(std::string_view body);

}  // namespace odb::nowplaying
