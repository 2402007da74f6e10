#pragma once

#include <filesystem>
#include <string>

#include "app/command_registry.h"

namespace odb::shell {

// The updater's settings of the application description: fixed at build
// time in the program (docs/updates.md); a test program gives its own.
struct UpdateDeployment {
    std::string endpoint;    // https address of the manifest; empty: no updater
    std::string public_key;  // minisign public key, base64
    bool allow_loopback_http = false;
    std::filesystem::path ca_file;  // the only trusted certificates; empty: the system's store
};

// The deployment this program was built with.
UpdateDeployment built_in_update_deployment();

// check_for_updates and install_update. They read the UpdateDeployment the
// application manages; install_update restarts through the shutdown sequence.
void register_update_commands(app::CommandRegistry& registry);

}  // namespace odb::shell
