/*
 * Writes nlohmann JSON values as text in a layout of its own and reads text strictly. write_value
 * walks an ordered or sorted document recursively, using write_string for every string and key and
 * shortest_text for every float. Floats therefore read back exactly and always show a point or an
 * exponent. parse_strict feeds nlohmann's event parser into StrictBuilder, which assembles the
 * document itself so that a key given twice in one object is refused by name. Failures at any
 * depth come back as a Result through TRY, and the partly written text is dropped.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace odb::json_text {
namespace {

Result<void> write_string(std::string_view text, BadText bad_text, std::string& out) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                std::size_t length = utf8::sequence(text, i);
                if (length == 0) {
                    if (bad_text == BadText::fail)
                        return fail(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
                    out += "\xEF\xBF\xBD";
                    ++i;
                    continue;
                }
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        ++i;
    }
    out += '"';
    return {};
}

// Two spaces per level: depth 2 writes a newline and four spaces.
void indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class Json>
Result<void> write_value(const Json& value, Layout layout, BadText bad_text, int depth, std::string& out) {
    const bool pretty = layout == Layout::pretty;
    switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded: out += "null"; return {};
    case nlohmann::detail::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return {};
    case nlohmann::detail::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return {};
    case nlohmann::detail::value_t::number_unsigned:
        out += std::to_string(value.template get<std::uint64_t>());
        return {};
    // Through number(), so 1.0 is written as "1.0", not "1".
    case nlohmann::detail::value_t::number_float: out += number(value.template get<double>()); return {};
    case nlohmann::detail::value_t::string:
        return write_string(value.template get_ref<const typename Json::string_t&>(), bad_text, out);
    // A byte array has no JSON form; the failure passes up through every TRY.
    case nlohmann::detail::value_t::binary: return fail("cannot write a byte array as JSON");
    case nlohmann::detail::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return {};
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            if (pretty)
                indent(out, depth + 1);
            TRY(write_value(element, layout, bad_text, depth + 1, out));
        }
        if (pretty)
            indent(out, depth);
        out += ']';
        return {};
    }
    case nlohmann::detail::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return {};
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            if (pretty)
                indent(out, depth + 1);
            TRY(write_string(it.key(), bad_text, out));
            out += pretty ? ": " : ":";
            TRY(write_value(it.value(), layout, bad_text, depth + 1, out));
        }
        if (pretty)
            indent(out, depth);
        out += '}';
        return {};
    }
    }
    return {};
}

// number() for either width: the fewest digits that read back as the same
// float or double.
template <class F>
std::string shortest_text(F value) {
    // NaN and infinities have no JSON form and are written as null.
    if (!std::isfinite(value))
        return "null";
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest round-trip digits in scientific form, "-1.2345e+33".
    char text[64];
    // Scientific form with no precision gives the shortest digits that read back as the same value
    // of F's width.
    auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));
    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.')
            digits += c;
    // atoi reads the sign: "e+33" gives 33 and "e-03" gives -3.
    int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    // value = 0.digits × 10^point
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    // Integers of up to 16 digits are written out in full: 1e+02 has digits "1" and point 3,
    // giving "100.0".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Everything else uses an exponent with no '+' or padding: 1e+20 gives "1e20" and 1.5e-07
        // gives "1.5e-7".
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

// Builds a document through nlohmann's event interface, so that a key
// given twice can be refused while its object is still open.
class StrictBuilder {
public:
    using Json = SortedJson;

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
    bool string(Json::string_t& value) { return add(std::move(value)); }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    // Checked only against the innermost open object, so the same key in a nested or sibling
    // object is allowed. Returning false stops the parse, and parse_strict then reports error_.
    bool key(Json::string_t& name) {
        if (open_.back()->contains(name)) {
            error_ = fmt::format("duplicate field `{}`", name);
            return false;
        }
        key_ = std::move(name);
        return true;
    }
    // Keeps the text after the first "] "; a message without one is kept whole.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>"
        auto detail = what.find("] ");
        error_ = std::string(detail == std::string_view::npos ? what : what.substr(detail + 2));
        return false;
    }

    // Moves the root out, leaving the builder with an empty value.
    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // Only the innermost open container ever gains entries, so the pointers in open_ to its
    // ancestors stay valid. In an object, the value goes under the name from the preceding key()
    // event.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;  // the containers still open, innermost last
    std::string key_;
    std::string error_;
};

}  // namespace

std::string number(double value) { return shortest_text(value); }
// Each width gets its own digits: 0.1f is written "0.1", not the longer digits the same value has
// as a double.
std::string number(float value) { return shortest_text(value); }

Result<std::string> write(const OrderedJson& value, Layout layout, BadText bad_text) {
    std::string out;
    // Depth starts at 0, so top-level closers get no indent.
    TRY(write_value(value, layout, bad_text, 0, out));
    return out;
}

Result<std::string> write(const SortedJson& value, Layout layout, BadText bad_text) {
    std::string out;
    TRY(write_value(value, layout, bad_text, 0, out));
    return out;
}

// Empty text is valid; the scan stops at the first byte that starts no valid sequence.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8::sequence(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

Result<SortedJson> parse_strict(std::string_view text) {
    // nlohmann skips a byte-order mark on its own; this reader does not.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("expected value at line 1 column 1");
    StrictBuilder builder;
    bool parsed = false;
    try {
        // The final true makes sax_parse refuse any text after the one value.
        parsed = SortedJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       true);
    } catch (const nlohmann::json::exception& e) {
        // Exceptions from the library become failures carrying their full text, bracketed tag
        // included.
        return fail(e.what());
    }
    if (!parsed)
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return builder.take();
}

}  // namespace odb::json_text
