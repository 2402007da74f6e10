#pragma once

// A file of /proc read whole with plain reads. A process that ends while
// its file is read makes the read fail (ESRCH): that is an answer to give
// back, never an exception (a stream's buffer throws on it).

#include <string>

namespace odb::platform {

// 0 with the file's bytes in `text`, or the errno of the failed open or read.
int read_proc_file(const std::string& path, std::string& text);

}  // namespace odb::platform
