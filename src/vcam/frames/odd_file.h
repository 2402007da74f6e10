#pragma once

// The one rule for the camera folder, where anything may stand where a
// file of ours belongs: anything but a regular file there (a link, FIFO,
// socket, device or folder) is taken away, never followed or opened, so
// nothing waits on it, reads through it or writes through it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace odb::vcam {

// What follows a name set aside: "<name>.set-aside-N".
inline constexpr std::string_view kSetAsideMark = ".set-aside-";

// Removes it, or, a folder with something in it, sets it aside as
// "<path>.set-aside-N" (kept; the camera's removal and the start-up sweep
// remove it). What was done, for the caller's log line ("removed it",
// "set it aside as '...'", "could not move it: ..."); none when nothing
// odd stood there.
std::optional<std::string> clear_odd_file(const std::filesystem::path& path);

}  // namespace odb::vcam
