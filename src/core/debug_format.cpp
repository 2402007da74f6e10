#include "core/debug_format.h"

#include <cmath>

#include <fmt/format.h>

namespace odb {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

namespace {
template <class F>
std::string shortest(F value, bool always_fraction) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // fmt's `{}` gives the shortest text that reads back exactly; spell it
    // out without an exponent, as the log lines show plain decimals.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of("eE") != std::string::npos)
        text = fmt::format("{:f}", value);
    if (always_fraction && text.find('.') == std::string::npos)
        text += ".0";
    return text;
}
}  // namespace

std::string shortest_number(float value, bool always_fraction) { return shortest(value, always_fraction); }
std::string shortest_number(double value, bool always_fraction) { return shortest(value, always_fraction); }

}  // namespace odb
