/*
 * Builds the updater's settings from the deployment the application manages and from the running
 * version. It registers the check and install commands on blocking dispatch.
 */
#include "shell/commands/update_commands.h"

#include <fmt/format.h>

#include "app/application.h"
#include "core/version.h"
#include "platform/folders.h"
#include "shell/update_build_settings.h"
#include "shell/updater/update_flow.h"

namespace odb::shell {
namespace {

updater::UpdaterSettings updater_settings(app::Application& app) {
    auto deployment = app.state<UpdateDeployment>();
    updater::UpdaterSettings settings;
    // Without a managed deployment the endpoint stays empty, which means no updater.
    if (deployment) {
        settings.endpoint = deployment->endpoint;
        settings.public_key = deployment->public_key;
        settings.http.allow_loopback_http = deployment->allow_loopback_http;
        settings.http.ca_file = deployment->ca_file;
    }
    settings.current_version = kVersion;
    // The user agent carries the same version that the update check compares against.
    settings.http.user_agent = fmt::format("orvanta-desk-bridge-updater/{}", kVersion);
    // An unknown executable fails the install, not the check.
    if (auto executable = platform::executable_path())
        settings.executable = *executable;
    return settings;
}

Result<std::string> check_for_updates(app::Application& app, const app::Arguments&) {
    return updater::check_for_updates(updater_settings(app));
}

Result<std::string> install_update(app::Application& app, const app::Arguments&) {
    // The install receives the shell's restart as a callback, so the restart happens only when the
    // updater invokes it.
    TRY(updater::install_update(updater_settings(app), [&app] { return app.shell().restart(); }));
    return app::kJsonNull;
}

}  // namespace

UpdateDeployment built_in_update_deployment() {
    // The empty fourth member is ca_file, so the built-in deployment trusts the system's
    // certificate store.
    return {kUpdateEndpoint, kUpdatePublicKey, kUpdateAllowLoopbackHttp, {}};
}

void register_update_commands(app::CommandRegistry& registry) {
    // Both wait on the network: threads of their own, never a pool worker.
    registry.add("check_for_updates", app::Dispatch::blocking, check_for_updates);
    registry.add("install_update", app::Dispatch::blocking, install_update);
}

}  // namespace odb::shell
