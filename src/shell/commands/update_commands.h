#pragma once

#include <filesystem>
#include <string>

#include <vector>

#include "shell/router.h"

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

// The deployment the update commands use; run() sets it once, before the
// first command can arrive.
void set_update_deployment(UpdateDeployment deployment);

// check_for_updates and install_update; install_update restarts the program.
const std::vector<Command>& update_commands();

}  // namespace odb::shell
