#pragma once

// JSON text in the exact forms the files and replies need, where
// nlohmann's own dump and parse differ:
//
// - numbers: the shortest text that reads back as the same double, always
//   with a point or an exponent (1.0, 0.5, 1e-7, 1.5e300, 12345678901234567.0
//   stays 1.2345678901234568e16); nlohmann writes 1e-07;
// - layouts: compact (no whitespace at all) and pretty (two spaces per
//   level, "key": value, [] for an empty list, no final line feed);
// - strict parsing: a UTF-8 byte-order mark and a key given twice in one
//   object are errors (nlohmann skips the one and keeps the last of the other).

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace odb::json_text {

// The shortest round-trip text of a finite double; "null" when not finite.
std::string number(double value);
// The same for a float: the shortest text that reads back as that float
// (0.29f is "0.29", not the double's 0.28999999165534973).
std::string number(float value);

enum class Layout { compact, pretty };

// What becomes of bytes in a text that are not UTF-8.
enum class BadText {
    fail,     // the write fails ("invalid UTF-8 byte at index 3: 0xFF")
    replace,  // each bad byte is written as U+FFFD
};

// Writes a value: keys in the value's own order, floats through number(),
// strings with \" \\ \n \r \t \b \f and \u00xx for other control characters,
// every other character as its UTF-8 bytes.
Result<std::string> write(const OrderedJson& value, Layout layout, BadText bad_text = BadText::fail);
Result<std::string> write(const SortedJson& value, Layout layout, BadText bad_text = BadText::fail);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Parses a whole JSON text (only whitespace may follow the value) and
// refuses a leading byte-order mark and duplicate keys.
Result<SortedJson> parse_strict(std::string_view text);

}  // namespace odb::json_text
