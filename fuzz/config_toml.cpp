// config.toml as the program reads it, and the record's JSON form that the
// interface sends back: whatever reads writes out again and reads back to
// the same text.

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_toml.h"
#include "core/record_toml.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = fuzz::check_round_trip(
        "config.toml", fuzz::text_of(data, size),
        [](std::string_view text) -> Result<config::Config> {
            return config::config_from_toml(TRY(record::parse_toml(text)));
        },
        [](const config::Config& value) { return config::config_to_toml(value); });
    if (!config)
        return 0;

    auto json = config::config_to_json(config->read);
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded())
        fuzz::check_failed("the JSON form is not JSON: {}", json);
    auto from_json = config::config_from_json(parsed);
    if (!from_json)
        fuzz::check_failed("the JSON form does not read: {}\n{}", from_json.error().message(), json);
    if (config::config_to_json(*from_json) != json)
        fuzz::check_failed("the JSON form changes on a round:\n{}\n---\n{}", json, config::config_to_json(*from_json));
    return 0;
}
