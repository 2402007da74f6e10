/*
 * Keeps registered commands in a deque, whose elements never move on emplace_back, and indexes
 * them by name in a map of pointers into it.
 */
#include "app/command_registry.h"

#include <cstdlib>

#include "core/log.h"

namespace odb::app {

void CommandRegistry::add(std::string name, Dispatch dispatch, CommandBody body) {
    if (by_name_.contains(name)) {
        log::error("app_lib", "Command {} is registered twice", name);
        std::abort();
    }
    const Command& command = commands_.emplace_back(Command{std::move(name), dispatch, std::move(body)});
    // Keyed by the stored command's own name, since the argument was moved from.
    by_name_.emplace(command.name, &command);
}

const Command* CommandRegistry::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

}  // namespace odb::app
