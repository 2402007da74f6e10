#include "nowplaying/discord_frames.h"

#include <fmt/format.h>

#include "core/json.h"

namespace odb::nowplaying {
namespace {

constexpr std::size_t kHeaderSize = 8;

std::uint32_t read_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

void write_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::optional<std::string> text_member(const SortedJson& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

}  // namespace

std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(kHeaderSize + payload.size());
    write_u32(frame, static_cast<std::uint32_t>(opcode));
    write_u32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.append(payload);
    return frame;
}

Result<std::optional<DiscordFrame>> DiscordFrameReader::next() {
    if (buffer_.size() < kHeaderSize)
        return std::optional<DiscordFrame>();
    std::string_view header(buffer_.data(), kHeaderSize);
    std::uint32_t opcode = read_u32(header.substr(0, 4));
    std::uint32_t length = read_u32(header.substr(4, 4));
    if (opcode > static_cast<std::uint32_t>(DiscordOpcode::pong))
        return fail(fmt::format("Discord sent an unknown opcode {}", opcode));
    if (length > kMaxDiscordPayload)
        return fail(fmt::format("Discord sent a frame of {} bytes", length));
    if (buffer_.size() - kHeaderSize < length)
        return std::optional<DiscordFrame>();
    DiscordFrame frame{static_cast<DiscordOpcode>(opcode), buffer_.substr(kHeaderSize, length)};
    buffer_.erase(0, kHeaderSize + length);
    return std::optional<DiscordFrame>(std::move(frame));
}

Result<DiscordMessage> read_discord_message(std::string_view payload) {
    SortedJson message;
    try {
        message = SortedJson::parse(payload);
    } catch (const std::exception& e) {
        return fail("Discord sent a message that is not JSON", Error(e.what()));
    }
    if (!message.is_object())
        return fail("Discord sent a message that is not an object");
    DiscordMessage read;
    read.event = text_member(message, "evt");
    read.nonce = text_member(message, "nonce");
    if (auto data = message.find("data"); data != message.end() && data->is_object())
        read.error_message = text_member(*data, "message").value_or("");
    return read;
}

}  // namespace odb::nowplaying
