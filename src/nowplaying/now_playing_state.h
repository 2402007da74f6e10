#pragma once

#include <optional>
#include <string>
#include <vector>

namespace odb::nowplaying {

// What the interface shows of the music detection; at most 50 log lines.
struct NowPlayingState {
    bool active = false;
    std::optional<std::string> track;
    std::optional<std::string> artist;
    std::string status;
    std::vector<std::string> log;
};

}  // namespace odb::nowplaying
