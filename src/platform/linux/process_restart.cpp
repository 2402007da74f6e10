#include "platform/linux/process_restart.h"

#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "platform/folders.h"
#include "platform/process_facts.h"

namespace odb::platform {

Result<std::vector<std::string>> program_arguments() {
    auto arguments = read_process_arguments(::getpid());
    if (!arguments)
        return fail("Could not read /proc/self/cmdline");
    if (arguments->empty())
        return fail("The process has no arguments");
    return std::move(*arguments);
}

Result<void> exec_program(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return fail("Restart needs at least the program name");
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The file at the executable's path: after an update installed a new
    // file there, /proc/self/exe would still run the old, deleted one. A file
    // there that does not run is the failure, not a cue to run the old image,
    // which would hide a broken install behind a restart that seemed to work.
    if (auto path = executable_path(); path && ::access(path->c_str(), F_OK) == 0) {
        ::execv(path->c_str(), argv.data());
        return fail("Could not restart the program", call_error("execv", errno));
    }
    ::execv("/proc/self/exe", argv.data());
    return fail("Could not restart the program", call_error("execv", errno));
}

Result<void> restart_process() { return exec_program(TRY(program_arguments())); }

}  // namespace odb::platform
