#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace odb {

// The debug forms used in log lines: texts quoted with escapes, optional
// values as None or Some(...), floats in their shortest form.
std::string debug_quoted(std::string_view text);
std::string debug_optional(const std::optional<std::string>& value);
// Shortest decimal that reads back as `value`; `always_fraction` keeps
// at least one digit after the point (1.0 rather than 1).
std::string shortest_number(float value, bool always_fraction);
std::string shortest_number(double value, bool always_fraction);

}  // namespace odb
