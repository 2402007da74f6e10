#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace odb::platform {

struct AccentColorError {
    enum class Kind {
        no_source,  // neither the desktop portal nor a GTK theme can be asked
        unreadable, // a source answered without a usable colour
    };
    Kind kind;
    std::string message;
};

// Starts following the freedesktop appearance portal's accent-color
// setting: read once without waiting, then kept current from the portal's
// SettingChanged signal. Call once on the main thread; without a session bus
// it does nothing.
void watch_accent_color();

// The desktop's accent colour packed as 0xAABBGGRR (red in the lowest
// byte): the portal's value as last read, else the GTK theme's selected
// background colour. Never waits for D-Bus.
std::expected<std::uint32_t, AccentColorError> read_accent_color();

}  // namespace odb::platform
