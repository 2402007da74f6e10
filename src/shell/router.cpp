#include "shell/router.h"

#include <algorithm>
#include <memory>

#include "shell/commands/config_commands.h"
#include "shell/commands/window_commands.h"

namespace odb::shell {

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> commands;
        for (auto* group : {&config_commands(), &window_commands()})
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

void run_command(Application& app, const Command& command, const platform::Invocation& call) {
    Arguments arguments(call.arguments, command.name);
    auto reply = command.body(app, arguments);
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
