#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::nowplaying {

// Discord's IPC frames: an opcode and a length (both 32-bit little-endian),
// then that many bytes of JSON.
enum class DiscordOpcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

struct DiscordFrame {
    DiscordOpcode opcode = DiscordOpcode::frame;
    std::string payload;
};

// No answer of Discord's comes near this; a larger length is a broken stream.
inline constexpr std::uint32_t kMaxDiscordPayload = 64 * 1024;

std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload);

// Splits the bytes of a connection into frames as they arrive. A header with
// an unknown opcode or a length over kMaxDiscordPayload is an error, found
// before anything is allocated for it; the connection is then useless.
class DiscordFrameReader {
public:
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole frame, nothing while one is incomplete, or the error.
    Result<std::optional<DiscordFrame>> next();

private:
    std::string buffer_;
};

// What one FRAME payload says: an event (READY, ERROR) and the nonce of the
// request it answers, if any; an ERROR's message.
struct DiscordMessage {
    std::optional<std::string> event;
    std::optional<std::string> nonce;
    std::string error_message;
};
Result<DiscordMessage> read_discord_message(std::string_view payload);

}  // namespace odb::nowplaying
