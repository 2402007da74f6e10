#pragma once

#include <string>
#include <string_view>

namespace odb::ha {

// "pc_" and the host name in lower case (full Unicode mapping, the same in
// every locale) with each space (U+0020 only) turned into "_": the MQTT
// client id and the first level of every device topic.
std::string device_id_for(std::string_view host_name);

// Full Unicode lower-casing, independent of the locale.
std::string to_lower_full(std::string_view text);

// The topics of one device.
std::string command_topic(std::string_view device_id, std::string_view command);
std::string profile_command_topic(std::string_view device_id, std::string_view profile);
std::string state_topic(std::string_view device_id);

// A profile name becomes part of topics and filters; "+", "#" and NUL would
// make them invalid, and the broker drops a connection that sends one.
bool usable_in_topics(std::string_view profile_name);

}  // namespace odb::ha
