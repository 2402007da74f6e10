/*
 * Returns the machine's host name cut at its first dot, fails on an empty name, and passes the
 * result through utf8::lossy.
 */
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/utf8.h"

namespace odb::platform {

Result<std::string> physical_host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last zeroed byte as a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::unexpected(os_error(errno));
    std::string name(buffer);
    if (auto dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    if (name.empty())
        return fail("The host name is empty");
    return utf8::lossy(name);
}

}  // namespace odb::platform
