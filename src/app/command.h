#pragma once

#include <functional>
#include <string>

#include "app/arguments.h"
#include "core/error.h"

namespace odb::app {

class Application;

// A command body: reads its arguments, does its work, and gives the JSON
// text of its reply or the error text.
using CommandBody = std::function<Result<std::string>(Application& app, const Arguments& arguments)>;

// Where a command runs.
enum class Dispatch {
    direct,    // on the delivering thread, answered before the router returns: short calls only
    task,      // an independent task on the runtime's worker pool
    blocking,  // a thread of its own: calls that wait long (a child process, a device) and must not hold a worker
};

struct Command {
    std::string name;
    Dispatch dispatch;
    CommandBody body;
};

inline constexpr char kJsonNull[] = "null";

}  // namespace odb::app
