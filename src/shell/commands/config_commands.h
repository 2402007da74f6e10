#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "app/command_registry.h"
#include "ha/shared.h"

namespace odb::shell {

// get_config, update_config, get_app_settings, update_app_settings, get_logs,
// get_connection_status, get_system_accent_color, open_external. The log
// list and the connection status are the Home Assistant link's.
void register_config_commands(app::CommandRegistry& registry, const ha::HaShared& link);

// Writes (on) or removes (off) the autostart entry for the running
// executable, from the current working folder.
Result<void> apply_autostart(bool enabled);

// At a start: the autostart entry, when there is one, follows the running
// executable and keeps the folder it names.
Result<void> follow_program_in_autostart();

// "#rrggbb" of a stored accent value whose bytes, lowest first, are red,
// green, blue and an unused alpha.
std::string accent_color_text(std::uint32_t value);

// Only web addresses are handed to the desktop's default handler.
Result<void> check_external_address(const std::string& url);

}  // namespace odb::shell
