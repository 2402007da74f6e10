// settings.toml, and the settings' JSON form from the interface.

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "core/record_toml.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text_of(data, size);
    // Beyond the text check inside check_round_trip, the two records are compared too, so a value
    // that reads one way and writes as another fails even when the text stays the same.
    auto settings = fuzz::check_round_trip(
        "settings.toml", text, [](std::string_view toml) { return record::read_toml_text<config::AppSettings>(toml); },
        [](const config::AppSettings& value) { return config::settings_to_toml(value); });
    if (settings && settings->again != settings->read)
        fuzz::check_failed("settings.toml changes on a round:\n{}", config::settings_to_toml(settings->read));
    // The same bytes are then tried as JSON; with exceptions off, text that is not JSON gives a
    // discarded value and ends here.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return 0;
    // Settings read from JSON must read again from their own written JSON to an equal record.
    if (auto from_json = config::app_settings_from_json(parsed)) {
        auto json = config::app_settings_to_json(*from_json);
        auto again = config::app_settings_from_json(nlohmann::json::parse(json));
        if (!again || *again != *from_json)
            fuzz::check_failed("the settings' JSON form changes on a round: {}", json);
    }
    return 0;
}
