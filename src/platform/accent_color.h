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

// The desktop's accent colour packed as 0xAABBGGRR (red in the lowest
// byte): the freedesktop appearance portal's accent-color setting, else the
// GTK theme's selected background colour.
std::expected<std::uint32_t, AccentColorError> read_accent_color();

}  // namespace odb::platform
