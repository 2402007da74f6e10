// The bytes a Discord socket sends, split into frames in pieces of any size
// (the input's first byte chooses it); every frame's message read.

#include "fuzz_check.h"
#include "nowplaying/discord_frames.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    auto bytes = fuzz::text_of(data + 1, size - 1);
    nowplaying::DiscordFrameReader reader;
    std::size_t framed = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.append(bytes.substr(at, piece));
        while (true) {
            auto frame = reader.next();
            if (!frame)
                return 0;  // a broken stream ends the connection
            if (!*frame)
                break;
            if ((*frame)->payload.size() > nowplaying::kMaxDiscordPayload)
                fuzz::check_failed("a frame of {} bytes", (*frame)->payload.size());
            framed += 8 + (*frame)->payload.size();
            auto again = nowplaying::encode_discord_frame((*frame)->opcode, (*frame)->payload);
            if (again != bytes.substr(framed - again.size(), again.size()))
                fuzz::check_failed("a frame does not encode to its own bytes");
            (void)nowplaying::read_discord_message((*frame)->payload);
        }
    }
    return 0;
}
