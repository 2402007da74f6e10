#pragma once

#include <string>
#include <string_view>

namespace odb {

// The debug forms used in log lines: texts quoted with escapes, floats in
// their shortest form (optional values: record::ValueCodec<std::optional<T>>).
std::string debug_quoted(std::string_view text);
// Shortest decimal that reads back as `value`; `always_fraction` keeps
// at least one digit after the point (1.0 rather than 1).
std::string shortest_number(float value, bool always_fraction);
std::string shortest_number(double value, bool always_fraction);

}  // namespace odb
