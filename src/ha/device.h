#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace odb::ha {

// "pc_" and the host name in lower case (full Unicode mapping, the same in
// every locale) with each space (U+0020 only) turned into "_", and then every
// other character outside [a-z0-9_-] too: the MQTT client id and the first
// level of every device topic, and Home Assistant takes a discovery topic
// only when its node id is of that form.
std::string device_id_for(std::string_view host_name);

// The form a profile name takes in topics and ids: the name itself when it
// is all [a-zA-Z0-9_-] (so existing buttons keep their ids), otherwise the
// name with every other character made "_", then "_" and the FNV-1a 32-bit
// hash of the name's bytes in 8 lower-case hex digits, so that two names
// that differ only in those characters still get keys of their own.
std::string topic_key(std::string_view profile_name);
// Whether Home Assistant takes `text` as a discovery node or object id: [a-zA-Z0-9_-]+.
bool discovery_id_form(std::string_view text);
std::uint32_t fnv1a_32(std::string_view bytes);

// Full Unicode lower-casing, independent of the locale.
std::string to_lower_full(std::string_view text);

// The topics of one device; a profile's is built from its topic_key().
std::string command_topic(std::string_view device_id, std::string_view command);
std::string profile_command_topic(std::string_view device_id, std::string_view profile_name);
std::string state_topic(std::string_view device_id);

}  // namespace odb::ha
