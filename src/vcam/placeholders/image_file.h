#pragma once

// Pictures named by a path from outside (a chosen placeholder, a path in
// config.toml or virtual_cameras.json) are read only as regular files of a
// bounded size: a FIFO, a device or a huge file must neither block a command
// nor fill the memory.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace odb::vcam {

inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{64} << 20;

// Refuses anything but a regular file (a link to one counts) of at most
// kMaxImageFileBytes: "Not a regular file: {}", "Image file is larger than
// 64 MiB: {}" with `shown` (the path as the caller gave it).
Result<void> check_image_file(const std::filesystem::path& path, std::string_view shown);

// The whole file, by the same rules, checked on the open file itself. Error
// texts: the system's ("No such file or directory (os error 2)"), "not a
// regular file", "larger than 64 MiB".
Result<std::string> read_image_file(const std::filesystem::path& path);

// A byte copy of `chosen` (read by read_image_file's rules) replacing
// `destination` whole. Choosing the stored copy itself again leaves it as it is.
Result<void> copy_image_file(const std::filesystem::path& chosen, const std::filesystem::path& destination);

}  // namespace odb::vcam
