/*
 * Encodes byte by byte, so each byte of a multi-byte UTF-8 character becomes its own %XX. For
 * example a space becomes %20 and "a/b" becomes a%2Fb.
 */
#include "core/percent_encoding.h"

#include <fmt/format.h>

namespace odb {

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (kept)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace odb
