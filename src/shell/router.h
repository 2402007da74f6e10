#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shell.h"
#include "shell/application.h"
#include "shell/arguments.h"

namespace odb::shell {

// A command body: reads its arguments, does its work, and gives the JSON
// text of its reply or the error text.
using CommandBody = Result<std::string> (*)(Application& app, const Arguments& arguments);

enum class Dispatch {
    task,    // an independent task on the runtime
    direct,  // answered on the delivering thread, before the router returns
};

struct Command {
    std::string_view name;
    Dispatch dispatch;
    CommandBody body;
};

// The commands the program knows, in table order.
const std::vector<Command>& command_table();

// Hands one call to its command; false for a name outside the table, which
// the shell rejects with its not-found reply. Never fails otherwise.
bool invoke_router(Application& app, platform::Invocation call);

inline constexpr char kJsonNull[] = "null";

}  // namespace odb::shell
