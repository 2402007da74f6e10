#pragma once

#include <toml++/toml.h>

#include "config/config.h"

namespace odb::config {

// Maps a parsed config.toml to the record under the reading rules; the
// error names the key and position ("... for key `mqtt.port` at line 2 column 8").
Result<Config> config_from_toml(const toml::table& document);

}  // namespace odb::config
