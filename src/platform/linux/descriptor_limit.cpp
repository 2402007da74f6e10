/*
 * Raises this process's soft limit on open descriptors to its hard limit with getrlimit and
 * setrlimit; a failure names the call and carries errno.
 */
#include "platform/linux/descriptor_limit.h"

#include <cerrno>

#include "core/os_error.h"

namespace odb::platform {

Result<rlim_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(call_error("getrlimit", errno));
    // Already at the ceiling, so no setrlimit call is made.
    if (limit.rlim_cur == limit.rlim_max)
        return limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(call_error("setrlimit", errno));
    return limit.rlim_cur;
}

}  // namespace odb::platform
