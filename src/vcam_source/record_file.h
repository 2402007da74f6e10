#pragma once

// The media source's record in the camera folder, a folder others can put
// anything in: nothing there is ever followed as a link or waited on.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace odb::vcam_source {

// Puts `text` at `path`: a temporary of a name of its own in the same
// folder, made exclusively (a link, FIFO or file already at that name is
// never opened), written and renamed over whatever is at `path` (a link
// there is replaced, never followed). The temporaries are named
// ".<name>.<16 hex digits>.tmp" and locked while written, as the atomic
// saves of core/atomic_file.h name theirs, so remove_stale_temporaries()
// sweeps the ones an ended process left.
Result<void> replace_record_file(const std::filesystem::path& path, std::string_view text);

// Removes the record at `path` only while it is a regular file whose text
// begins with `pid`: a camera started anew may already have replaced it,
// and a link, FIFO or folder there is not ours. Never blocks.
void remove_own_record_file(const std::filesystem::path& path, pid_t pid);

}  // namespace odb::vcam_source
