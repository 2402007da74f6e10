#pragma once

// What a message on one of the link's command topics asks for, read from
// its command and payload alone, before anything is loaded or shown.

#include <string>
#include <string_view>
#include <variant>

namespace odb::ha {

namespace incoming {
struct ShowProfile { std::string name; };
struct SystemAction { std::string action; };  // "lock", "sleep", "restart" or "shutdown"
struct TestNotification {};
struct OtherAction { std::string name; };  // handed to LinkActions::execute_action
}  // namespace incoming

using IncomingCommand =
    std::variant<incoming::ShowProfile, incoming::SystemAction, incoming::TestNotification, incoming::OtherAction>;

// `command` is what the message's topic was subscribed for (never read from
// the topic itself, where a profile's name could pass for a power action):
// "notify_{profile}", a power action, "notify" (the profile's name is the
// payload, trimmed of Unicode white space), "test_notify", or any other name.
IncomingCommand read_incoming_command(std::string_view command, std::string_view payload_text);

}  // namespace odb::ha
