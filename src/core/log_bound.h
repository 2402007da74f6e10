#pragma once

// Text from outside (ids, names, paths, payloads, addresses) as a log line
// shows it, so that no caller's text can fill the log files.

#include <cstddef>
#include <string>
#include <string_view>

namespace odb::log {

inline constexpr std::size_t kLoggedTextBytes = 200;

// The text with the logins of its addresses masked (mask_url_credentials),
// then, when longer, its first `limit` bytes at most (cut at the start of a
// character) and the size it had: "abc… (200 of 1048576 bytes)".
std::string bounded(std::string_view text, std::size_t limit = kLoggedTextBytes);

}  // namespace odb::log
