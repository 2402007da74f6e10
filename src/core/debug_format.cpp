/*
 * Builds the text of strings and floating-point numbers for debug output. debug_quoted escapes
 * byte by byte. shortest_number takes the shortest digits from the JSON number writer, turns any
 * exponent into a plain decimal, and then adds or removes a trailing ".0".
 */
#include "core/debug_format.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/json_text.h"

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

namespace {

// "1.5e-07" -> "0.00000015", "1e+39" -> "1000...0": the same digits, the
// decimal point moved by the exponent.
std::string without_exponent(const std::string& text) {
    auto e = text.find_first_of("eE");
    if (e == std::string::npos)
        return text;
    std::string mantissa = text.substr(0, e);
    int exponent = std::stoi(text.substr(e + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    auto point = mantissa.find('.');
    std::string digits = mantissa;
    int integer_digits = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
    if (point != std::string::npos)
        digits.erase(point, 1);
    // Worked example: "-1.5e-07" gives sign "-", digits "15" and one integer digit, so new_point
    // is 1 - 7 = -6 and the result is "-0.00000015"; "1.2345e2" has new_point 3 and gives
    // "123.45".
    int new_point = integer_digits + exponent;
    std::string result;
    if (new_point <= 0)
        result = "0." + std::string(static_cast<std::size_t>(-new_point), '0') + digits;
    else if (new_point >= static_cast<int>(digits.size()))
        result = digits + std::string(static_cast<std::size_t>(new_point) - digits.size(), '0');
    else
        result = digits.substr(0, static_cast<std::size_t>(new_point)) + "." +
                 digits.substr(static_cast<std::size_t>(new_point));
    return sign + result;
}

template <class F>
std::string shortest(F value, bool always_fraction) {
    // NaN and the infinities are spelled out here, before the JSON number writer is reached.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // The JSON text's shortest digits, spelled out without an exponent, as
    // the log lines show plain decimals, and with ".0" only where asked.
    std::string text = without_exponent(json_text::number(value));
    // A whole number such as "3" becomes "3.0" only when always_fraction is set; without it a
    // trailing ".0" is cut, so "3.0" becomes "3" while "3.05" stays.
    if (text.find('.') == std::string::npos) {
        if (always_fraction)
            text += ".0";
    } else if (!always_fraction && text.ends_with(".0")) {
        text.resize(text.size() - 2);
    }
    return text;
}
}  // namespace

std::string shortest_number(float value, bool always_fraction) { return shortest(value, always_fraction); }
std::string shortest_number(double value, bool always_fraction) { return shortest(value, always_fraction); }

}  // namespace odb
