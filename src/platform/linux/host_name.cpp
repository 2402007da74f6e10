#include "platform/host_name.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace odb::platform {

Result<std::string> physical_host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::unexpected(os_error(errno));
    std::string name(buffer);
    if (auto dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    if (name.empty())
        return fail("The host name is empty");
    g_autofree char* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    return std::string(valid);
}

}  // namespace odb::platform
