#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"

namespace odb::vcam {

// Where the wanted entry's content goes: `open` once it is found, then
// `write` per piece. Nothing of the archive but the content reaches it.
struct EntryWriter {
    std::function<Result<void>()> open;
    std::function<Result<void>(std::string_view piece)> write;
};

// Reads a zip or tar archive (plain, gzip, bzip2, xz/lzma or zstd; zip
// members stored, deflated, bzip2, lzma/xz or zstd) held in memory and hands
// the first regular file whose name, with backslashes read as slashes, ends
// with `entry_suffix` to `writer`. An error of `open` comes back unchanged.
Result<void> extract_archive_entry(std::string_view archive, std::string_view entry_suffix, const EntryWriter& writer);

}  // namespace odb::vcam
