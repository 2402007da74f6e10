// The program with the updater's deployment taken from the environment,
// so that a test can point it at its own update server, key and
// certificate. Everything else is the program itself, the build's
// loopback setting included.
#include <cstdlib>
#include <string>

#include "shell/run.h"

namespace {
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

int main(int argc, char** argv) {
    odb::shell::UpdateDeployment updates = odb::shell::built_in_update_deployment();
    updates.endpoint = variable("ODB_TEST_UPDATE_ENDPOINT");
    updates.public_key = variable("ODB_TEST_UPDATE_PUBKEY");
    updates.ca_file = variable("ODB_TEST_UPDATE_CA_FILE");
    return odb::shell::run(argc, argv, std::move(updates));
}
