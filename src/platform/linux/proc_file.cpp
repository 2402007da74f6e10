#include "platform/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_descriptor.h"

namespace odb::platform {

int read_proc_file(const std::string& path, std::string& text) {
    text.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return errno;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace odb::platform
