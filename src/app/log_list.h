#pragma once

// The log list the interface shows, which the link and the camera commands
// both feed: the newest lines only, so what the broker and the interface
// send cannot grow the program without bound.

#include <cstddef>
#include <string>
#include <vector>

#include "core/url_credentials.h"

namespace odb::app {

inline constexpr std::size_t kKeptLogLines = 1000;

// Appends a line, the logins of its addresses masked as in the log files,
// and drops the oldest beyond kKeptLogLines.
inline void append_log_line(std::vector<std::string>& lines, const std::string& line) {
    lines.push_back(mask_url_credentials(line));
    if (lines.size() > kKeptLogLines)
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - kKeptLogLines));
}

}  // namespace odb::app
