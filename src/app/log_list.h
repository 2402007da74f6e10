#pragma once

// The log list the interface shows, which the link and the camera commands
// both feed: the newest lines only, so what the broker and the interface
// send cannot grow the program without bound.

#include <cstddef>
#include <string>
#include <vector>

namespace odb::app {

inline constexpr std::size_t kKeptLogLines = 1000;

// Appends a line and drops the oldest beyond kKeptLogLines.
inline void append_log_line(std::vector<std::string>& lines, std::string line) {
    lines.push_back(std::move(line));
    if (lines.size() > kKeptLogLines)
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - kKeptLogLines));
}

}  // namespace odb::app
