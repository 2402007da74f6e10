#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "nowplaying/acoustid_answer.h"
#include "nowplaying/audio_devices.h"

namespace odb::nowplaying {

// Where and how the lookup reaches AcoustID: the whole lookup address (the
// build's ORVANTA_ACOUSTID_ENDPOINT by default), the time a request may
// take, and the largest answer taken.
struct AcoustIdService {
    std::string endpoint;
    std::chrono::milliseconds timeout{20'000};
    std::size_t answer_limit = 1 << 20;

    static AcoustIdService from_build();
};

// The query in its order, form-encoded: client, duration, fingerprint, meta.
std::string acoustid_query(std::string_view key, std::uint32_t duration, std::string_view fingerprint);

// Fingerprints the snippet and asks the service who plays it. The key goes
// into the query only: no log line, status or error ever holds it. A stop
// request ends a running request ("Failed to query AcoustID"), so the
// program's ending never waits for the service.
Result<TrackMatch> lookup_acoustid(const RecordedAudio& audio, const std::string& api_key,
                                   const AcoustIdService& service, std::stop_token stop = {});

}  // namespace odb::nowplaying
