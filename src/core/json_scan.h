#pragma once

// JSON text read without building it. A call's arguments pass through the
// shells as text (a frame is a megabyte of byte values): where the call
// arrives only its envelope is read, and the arguments are checked to be
// well formed and handed on as they stand, for the command's own reader.
//
// "Well formed" is what nlohmann's parser accepts: RFC 8259 JSON with UTF-8
// strings, \u escapes with their surrogate pairs, any depth of nesting, and
// a byte-order mark before the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace odb::json_scan {

enum class Kind { object, array, string, number, boolean, null };

// The kind of the one JSON value `text` holds (whitespace may stand around
// it); none when the text is not exactly one well-formed value.
std::optional<Kind> kind_of(std::string_view text);

struct Member {
    std::string key;         // with its escapes read
    std::string_view value;  // the value's text as it stands, a view into the object's text
    Kind kind = Kind::null;  // the value's kind (it is well formed: no second scan needed)
};

// The members of the one JSON object `text` holds, in their order (a key
// given twice is there twice); none when the text is not exactly one
// well-formed object.
std::optional<std::vector<Member>> members(std::string_view text);

// The value of a JSON string literal with its escapes read; none when
// `literal` is not exactly one well-formed string.
std::optional<std::string> string_value(std::string_view literal);

// Well-formed JSON text with every character outside ASCII written as a \u
// escape (only strings can hold one), so that no line separator or other
// character can change the meaning of a script the text stands in.
std::string ascii(std::string_view json);

}  // namespace odb::json_scan
