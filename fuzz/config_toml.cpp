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
    auto document = record::parse_toml(fuzz::text_of(data, size));
    if (!document)
        return 0;
    auto config = config::config_from_toml(*document);
    if (!config)
        return 0;

    auto written = config::config_to_toml(*config);
    auto written_document = record::parse_toml(written);
    if (!written_document)
        fuzz::check_failed("written config.toml does not parse: {}\n{}", written_document.error().message(), written);
    auto again = config::config_from_toml(*written_document);
    if (!again)
        fuzz::check_failed("written config.toml does not read: {}\n{}", again.error().message(), written);
    if (config::config_to_toml(*again) != written)
        fuzz::check_failed("config.toml changes on a second round:\n{}\n---\n{}", written, config::config_to_toml(*again));

    auto json = config::config_to_json(*config);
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
