// An AcoustID lookup answer, read as the lookup reads it, and a body as an
// error message quotes it.

#include "core/json_text.h"
#include "fuzz_check.h"
#include "nowplaying/acoustid_answer.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = fuzz::text_of(data, size);
    auto quoted = nowplaying::quoted_body(body);
    if (!json_text::valid_utf8(quoted))
        fuzz::check_failed("a quoted body that is not UTF-8");
    if (body.size() > 200 && quoted.size() > 200 * 3 + 32)
        fuzz::check_failed("a quote of {} bytes", quoted.size());
    auto match = nowplaying::read_acoustid_answer(body);
    if (match && ((match->title && !json_text::valid_utf8(*match->title)) ||
                  (match->artist && !json_text::valid_utf8(*match->artist))))
        fuzz::check_failed("a title or artist that is not UTF-8");
    return 0;
}
