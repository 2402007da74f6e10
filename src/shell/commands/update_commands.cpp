#include "shell/commands/update_commands.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/version.h"
#include "platform/folders.h"
#include "shell/update_build_settings.h"
#include "shell/updater/update_flow.h"

namespace odb::shell {

UpdateDeployment built_in_update_deployment() {
    return {kUpdateEndpoint, kUpdatePublicKey, kUpdateAllowLoopbackHttp, {}};
}

namespace {

std::mutex deployment_mutex;
UpdateDeployment deployment_in_use = built_in_update_deployment();

updater::UpdaterSettings updater_settings() {
    UpdateDeployment deployment;
    {
        std::lock_guard lock(deployment_mutex);
        deployment = deployment_in_use;
    }
    updater::UpdaterSettings settings;
    settings.endpoint = deployment.endpoint;
    settings.public_key = deployment.public_key;
    settings.http.allow_loopback_http = deployment.allow_loopback_http;
    settings.http.ca_file = deployment.ca_file;
    settings.current_version = kVersion;
    settings.http.user_agent = fmt::format("orvanta-desk-bridge-updater/{}", kVersion);
    // An unknown executable fails the install, not the check.
    if (auto executable = platform::executable_path())
        settings.executable = *executable;
    return settings;
}

Result<std::string> check_for_updates(Application&, const Arguments&) {
    return updater::check_for_updates(updater_settings());
}

Result<std::string> install_update(Application& app, const Arguments&) {
    TRY(updater::install_update(updater_settings(), [&app] { return app.shell().restart(); }));
    return std::string(kJsonNull);
}

}  // namespace

void set_update_deployment(UpdateDeployment deployment) {
    std::lock_guard lock(deployment_mutex);
    deployment_in_use = std::move(deployment);
}

const std::vector<Command>& update_commands() {
    static const std::vector<Command> commands = {
        {"check_for_updates", Dispatch::task, check_for_updates},
        {"install_update", Dispatch::task, install_update},
    };
    return commands;
}

}  // namespace odb::shell
