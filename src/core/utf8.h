#pragma once

// UTF-8 sequences as the JSON and record readers and writers need them, and
// bytes from outside (MQTT payloads, host names) made into text.

#include <cstddef>
#include <string>
#include <string_view>

namespace odb::utf8 {

// The length of the well-formed sequence at `at` (no overlong forms, no
// surrogates, nothing above U+10FFFF), its code point in `code` when asked;
// 0 for a bad one.
std::size_t sequence(std::string_view text, std::size_t at, char32_t* code = nullptr);

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// Appends the code point's UTF-8 bytes.
void append(std::string& out, char32_t code);

// The bytes as UTF-8 text: each maximal subpart of an ill-formed sequence
// (a lead byte and the continuation bytes it could still take) becomes one
// U+FFFD, as Unicode recommends, so "a\xE2\x82b" reads "a\uFFFDb". Every
// well-formed sequence, NUL included, stays as it is.
std::string lossy(std::string_view bytes);

}  // namespace odb::utf8
