#include "shell/router.h"

#include <exception>
#include <memory>

#include "core/log.h"

namespace odb::shell {
namespace {

Result<std::string> run_body(app::Application& app, const app::Command& command, const app::Arguments& arguments) {
    // A library exception inside a body still answers the call.
    try {
        return command.body(app, arguments);
    } catch (const std::exception& e) {
        log::error("app_lib", "Command {} failed: {}", command.name, e.what());
        return fail(e.what());
    }
}

void run_command(app::Application& app, const app::Command& command, const platform::Invocation& call) {
    // Read from the text on this thread, by the command's own reader.
    app::Arguments arguments(call.arguments, command.name);
    auto reply = run_body(app, command, arguments);
    if (reply)
        call.resolve(std::move(*reply));
    else
        call.reject(reply.error().message());
}

}  // namespace

bool invoke_router(app::Application& app, platform::Invocation call) {
    auto registry = app.commands();
    const app::Command* command = registry ? registry->find(call.command) : nullptr;
    if (!command)
        return false;
    if (command->dispatch == app::Dispatch::direct) {
        run_command(app, *command, call);
        return true;
    }
    // The task keeps the registry, and so the command, alive.
    auto owned = std::make_shared<platform::Invocation>(std::move(call));
    auto task = [&app, registry, command, owned] { run_command(app, *command, *owned); };
    if (command->dispatch == app::Dispatch::blocking)
        app.runtime().spawn_blocking(std::move(task));
    else
        app.runtime().spawn(std::move(task));
    return true;
}

}  // namespace odb::shell
