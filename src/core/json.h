#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace odb {

// Typed records keep their field order in JSON.
using OrderedJson = nlohmann::ordered_json;
// Objects the program builds itself (discovery, triggers) use sorted keys.
using SortedJson = nlohmann::json;

inline std::string to_compact_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string to_compact_json(const SortedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace odb
