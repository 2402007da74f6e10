// An incoming MQTT message without a broker: the command its topic was
// subscribed for (the input's first part) and the payload bytes (the rest)
// turned into what they ask for.

#include <variant>

#include "core/json_text.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "ha/incoming_command.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [subscribed, payload_bytes] = fuzz::split_parts<2>(fuzz::text_of(data, size));
    auto payload = utf8::lossy(payload_bytes);
    if (!json_text::valid_utf8(payload))
        fuzz::check_failed("the payload's text is not UTF-8");
    if (json_text::valid_utf8(payload_bytes) && payload != payload_bytes)
        fuzz::check_failed("a UTF-8 payload changed on its way to text");
    auto command = ha::read_incoming_command(subscribed, payload);
    if (auto* show = std::get_if<ha::incoming::ShowProfile>(&command); show && json_text::valid_utf8(subscribed) &&
                                                                       !json_text::valid_utf8(show->name))
        fuzz::check_failed("a profile name that is not UTF-8");
    return 0;
}
