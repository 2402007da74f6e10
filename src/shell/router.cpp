#include "shell/router.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "core/log.h"

#include "shell/commands/config_commands.h"
#include "shell/commands/update_commands.h"
#include "shell/commands/window_commands.h"

namespace odb::shell {

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> commands;
        for (auto* group : {&config_commands(), &update_commands(), &window_commands()})
            commands.insert(commands.end(), group->begin(), group->end());
        return commands;
    }();
    return table;
}

namespace {

const Command* find_command(std::string_view name) {
    const auto& table = command_table();
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    return it == table.end() ? nullptr : &*it;
}

Result<std::string> run_body(Application& app, const Command& command, const Arguments& arguments) {
    // A library exception inside a body still answers the call.
    try {
        return command.body(app, arguments);
    } catch (const std::exception& e) {
        log::error("app_lib", "Command {} failed: {}", command.name, e.what());
        return fail(e.what());
    }
}

void run_command(Application& app, const Command& command, const platform::Invocation& call) {
    Arguments arguments(call.arguments, command.name);
    auto reply = run_body(app, command, arguments);
    if (reply)
        call.resolve(std::move(*reply));
    else
        call.reject(reply.error().message());
}

}  // namespace

bool invoke_router(Application& app, platform::Invocation call) {
    const Command* command = find_command(call.command);
    if (!command)
        return false;
    if (command->dispatch == Dispatch::direct) {
        run_command(app, *command, call);
        return true;
    }
    auto owned = std::make_shared<platform::Invocation>(std::move(call));
    app.runtime().spawn([&app, command, owned] { run_command(app, *command, *owned); });
    return true;
}

}  // namespace odb::shell
