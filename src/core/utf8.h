#pragma once

// UTF-8 sequences as the JSON and record readers and writers need them.

#include <cstddef>
#include <string>
#include <string_view>

namespace odb::utf8 {

// The length of the well-formed sequence at `at` (no overlong forms, no
// surrogates, nothing above U+10FFFF), its code point in `code` when asked;
// 0 for a bad one.
std::size_t sequence(std::string_view text, std::size_t at, char32_t* code = nullptr);

// Appends the code point's UTF-8 bytes.
void append(std::string& out, char32_t code);

}  // namespace odb::utf8
