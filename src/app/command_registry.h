#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "app/command.h"

namespace odb::app {

// The commands the program knows. Each feature adds its own at start-up,
// next to the code they call; the registry is then frozen and read by the
// router from any thread.
class CommandRegistry {
public:
    // A name registered twice is a programming error and ends the program.
    void add(std::string name, Dispatch dispatch, CommandBody body);

    // Exact, case-sensitive match; null for an unknown name.
    const Command* find(std::string_view name) const;

    // In registration order.
    const std::deque<Command>& commands() const { return commands_; }

private:
    std::deque<Command> commands_;  // stable addresses
    std::map<std::string, const Command*, std::less<>> by_name_;
};

}  // namespace odb::app
