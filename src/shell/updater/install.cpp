#include "shell/updater/install.h"

#include <fmt/format.h>

#include "core/atomic_file.h"

namespace odb::updater {

Result<void> install_executable(const std::filesystem::path& executable, std::string_view package) {
    if (executable.empty())
        return fail("the program's executable is unknown");
    auto replaced = replace_file_atomically(executable, package, 0755);
    if (!replaced)
        return fail(fmt::format("could not replace {}: {}", executable.string(), replaced.error().message()),
                    replaced.error());
    return {};
}

}  // namespace odb::updater
