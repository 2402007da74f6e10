#pragma once

#include <optional>
#include <string>
#include <variant>

namespace odb::ha {

// A notification as it is shown: its toast and its sound.
struct Notification {
    std::string title;
    std::string message;
    std::optional<std::string> sound_path;
    std::optional<std::string> image_path;
    float volume = 1.0f;
    bool muted = false;
};

// The work the rest of the program hands to the Home Assistant command loop.
namespace command {
struct Trigger { std::string name; };
struct PublishState { std::string name; std::string payload; };
struct ShowNotification { Notification notification; };
struct RegisterProfile { std::string name; };
struct UnregisterProfile { std::string name; };
struct Shutdown {};
struct Restart {};
struct Lock {};
struct Sleep {};
}  // namespace command

using HaCommand = std::variant<command::Trigger, command::PublishState, command::ShowNotification,
                               command::RegisterProfile, command::UnregisterProfile, command::Shutdown,
                               command::Restart, command::Lock, command::Sleep>;

// The MQTT session's progress, carried to the status forwarder.
namespace status {
struct Info { std::string text; };
struct Success { std::string text; };
struct Error { std::string text; };
struct Connected {};
struct Disconnected {};
// Not connected, and why: the status says `message`.
struct NotConnected { std::string message; };
// Linked, but Home Assistant reads the PC offline (a shutdown under way):
// the status says `message`.
struct LinkedOffline { std::string message; };
}  // namespace status

using StatusUpdate = std::variant<status::Info, status::Success, status::Error, status::Connected,
                                  status::Disconnected, status::NotConnected, status::LinkedOffline>;

struct ConnectionStatus {
    bool connected = false;
    std::string message = "Connecting...";
    // Whether the MQTT link is up, whatever Home Assistant reads: what is
    // sent now goes out (not part of the status's JSON).
    bool linked = false;
};

}  // namespace odb::ha
