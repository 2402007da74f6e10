/*
 * Holds the out-of-line parts of the record readers and writers: error texts with key path and
 * position, float narrowing and widening, the TOML and JSON scalar forms, and JSON parsing that
 * reports line and column. PositionScanner walks accepted JSON text alongside the tree nlohmann
 * built from it and records where each value ends, under that node's address. JsonView later looks
 * nodes up by that address, so data errors can name a place.
 */
#include "core/record.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/utf8.h"

namespace odb::record {

// The key path is joined with dots, and array indices appear as digits because inside() puts them
// there, as in `servers.0.host`. An empty path or an unknown position leaves that part out.
std::string ReadError::text_with_location() const {
    std::string text = message;
    if (!path.empty()) {
        text += " for key `";
        for (std::size_t i = 0; i < path.size(); ++i)
            text += (i ? "." : "") + path[i];
        text += "`";
    }
    if (position)
        text += fmt::format(" at line {} column {}", position->line, position->column);
    return text;
}

ReadError invalid_length(std::size_t length, std::string_view expected, std::optional<Position> position) {
    return ReadError{fmt::format("invalid length {}, expected {}", length, expected), {}, position};
}

ReadError missing_field(std::string_view key, std::optional<Position> position) {
    return ReadError{fmt::format("missing field `{}`", key), {}, position};
}

float narrow_to_float(double value) {
    if (!std::isfinite(value) || std::fabs(value) <= static_cast<double>(FLT_MAX))
        return static_cast<float>(value);
    // Beyond FLT_MAX: the halfway point to 2^128 and above round to infinity.
    constexpr double halfway = 0x1.ffffffp127;
    // At exactly halfway the tie goes to the neighbour with an even last bit. Since FLT_MAX's
    // significand is all ones, that neighbour is 2^128, hence >= and infinity.
    float magnitude = std::fabs(value) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -magnitude : magnitude;
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{:04X}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string toml_key(std::string_view key) {
    // An empty key cannot be bare, so it comes out quoted as "".
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return bare ? std::string(key) : toml_string(key);
}

std::string toml_float(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // fmt's shortest form is valid TOML ("1e+20", "1.5e-07") once a bare
    // integer gets its ".0".
    std::string text = fmt::format("{}", value);
    // 3.0 formats as "3" and becomes "3.0", while 0.75 and 1e+20 already hold a point or exponent
    // and stay as they are.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

double widen_shortest(float value) {
    if (!std::isfinite(value))
        return static_cast<double>(value);
    // from_chars ignores the locale, which GTK sets from the environment.
    char text[64];
    auto written = std::to_chars(text, text + sizeof text, value);
    double widened = static_cast<double>(value);
    // If parsing fails, widened keeps the plain widening set above. On success, 0.1f's text "0.1"
    // gives the double 0.1.
    std::from_chars(text, written.ptr, widened);
    return widened;
}

OrderedJson json_float(float value) {
    if (!std::isfinite(value))
        return nullptr;
    return widen_shortest(value);
}

OrderedJson json_double(double value) {
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

Result<nlohmann::json> parse_json(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // nlohmann counts the byte it stopped at from 1; give the line and
        // column of that byte the way serde_json does.
        std::size_t offset = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
        auto last_break = text.substr(0, offset).rfind('\n');
        std::size_t column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>"
        auto detail_start = what.find(": ", what.find("parse error"));
        std::string_view detail = detail_start == std::string_view::npos ? what : what.substr(detail_start + 2);
        return fail(fmt::format("{} at line {} column {}", detail, line, column));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

namespace {

// Walks JSON text alongside its parsed value, noting where each value ends.
class PositionScanner {
public:
    PositionScanner(std::string_view text, JsonPositions& positions) : text_(text), positions_(positions) {}

    // Dispatches on the first byte after blanks. A null node is still scanned so the cursor keeps
    // pace with the text, but nothing is recorded for it.
    void value(const nlohmann::json* node) {
        skip_blanks();
        if (at_end())
            return;
        char c = text_[i_];
        if (c == '{')
            return object(node);
        if (c == '[')
            return array(node);
        if (c == '"') {
            (void)string();
            return note(node, i_ - 1);
        }
        // Numbers, true, false and null end at a delimiter or a blank, so their last byte is the
        // one before the cursor. In {"a": 12} the 12 ends at offset 7, which is column 8.
        while (!at_end() && std::string_view(",]} \t\r\n").find(text_[i_]) == std::string_view::npos)
            ++i_;
        note(node, i_ - 1);
    }

private:
    void object(const nlohmann::json* node) {
        ++i_;
        skip_blanks();
        while (!at_end() && text_[i_] != '}') {
            std::string key = string();
            skip_blanks();
            ++i_;  // ':'
            const nlohmann::json* child = nullptr;
            if (node && node->is_object())
                if (auto found = node->find(key); found != node->end())
                    child = &*found;
            value(child);
            skip_blanks();
            if (!at_end() && text_[i_] == ',') {
                ++i_;
                skip_blanks();
            }
        }
        note(node, i_);
        ++i_;
    }

    void array(const nlohmann::json* node) {
        ++i_;
        skip_blanks();
        std::size_t index = 0;
        while (!at_end() && text_[i_] != ']') {
            // Elements are matched by position. When the index is past the parsed array's size, or
            // the node is not an array, the child is null.
            const nlohmann::json* child = node && node->is_array() && index < node->size() ? &(*node)[index] : nullptr;
            value(child);
            ++index;
            skip_blanks();
            if (!at_end() && text_[i_] == ',') {
                ++i_;
                skip_blanks();
            }
        }
        note(node, i_);
        ++i_;
    }

    // A string's decoded text; the scanner stands after its closing quote.
    std::string string() {
        std::string out;
        ++i_;
        while (!at_end() && text_[i_] != '"') {
            char c = text_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end())
                break;
            char escape = text_[i_++];
            switch (escape) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': append_code_point(out); break;
            default: out += escape;
            }
        }
        // Steps past the closing quote, so value() notes i_ - 1, which is the quote itself.
        ++i_;
        return out;
    }

    unsigned hex4() {
        unsigned value = 0;
        for (int k = 0; k < 4 && !at_end(); ++k, ++i_) {
            char c = text_[i_];
            // c | 0x20 folds A-F to a-f, so both cases give 10 to 15.
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value;
    }

    void append_code_point(std::string& out) {
        unsigned code = hex4();
        if (code >= 0xD800 && code <= 0xDBFF && text_.substr(i_, 2) == "\\u") {
            i_ += 2;
            unsigned low = hex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, code);
    }

    void skip_blanks() {
        while (!at_end() && std::string_view(" \t\r\n").find(text_[i_]) != std::string_view::npos) {
            if (text_[i_] == '\n') {
                // In accepted JSON, raw newlines occur only among blanks because inside strings
                // they are escaped, so counting them here keeps line_ right. line_start_ becomes
                // the byte after the break, which is column 1.
                ++line_;
                line_start_ = i_ + 1;
            }
            ++i_;
        }
    }

    // serde_json counts the columns of a line from 1.
    void note(const nlohmann::json* node, std::size_t offset) {
        if (node)
            positions_.set(node, Position{line_, offset - line_start_ + 1});
    }

    bool at_end() const { return i_ >= text_.size(); }

    std::string_view text_;
    JsonPositions& positions_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

}  // namespace

// Positions are keyed by the addresses of root's own nodes, so they match only nodes of this same
// root object, not copies of it.
JsonPositions JsonPositions::index(std::string_view text, const nlohmann::json& root) {
    JsonPositions positions;
    PositionScanner(text, positions).value(&root);
    return positions;
}

}  // namespace odb::record
