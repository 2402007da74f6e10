#pragma once

// Reading a file that someone else may have replaced: a FIFO, socket or
// device put in its place must neither block the reader nor be opened.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb {

// Whether the last component may be a symbolic link. Configuration files may
// be links, as users make them; files in our private folders never are.
enum class Links { follow, refuse };

// What the file looked at is opened for: reading, or writing at its end.
enum class Access { read, append };

// Opens only a regular file: the entry is looked at first
// (O_PATH), so a FIFO, socket or device is refused without being opened (no
// driver's open runs, no FIFO writer is woken), and only the file looked at
// is opened, without blocking. Errors carry the system's text ("Is a
// directory (os error 21)", "Too many levels of symbolic links (os error
// 40)") or "not a regular file".
Result<FileDescriptor> open_regular_file(const std::filesystem::path& path, Links links,
                                         Access access = Access::read);

// The whole regular file, at most `max_bytes` of it; a larger one (also one
// that grows while it is read) fails with `too_large_text`.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                                      std::string_view too_large_text);

}  // namespace odb
