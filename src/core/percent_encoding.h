#pragma once

#include <string>
#include <string_view>

namespace odb {

// A query value for the pages' addresses: every byte but ASCII letters,
// digits and "-._~" becomes %XX (upper case).
std::string percent_encode(std::string_view text);

}  // namespace odb
