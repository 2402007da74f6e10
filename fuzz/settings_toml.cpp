// settings.toml, and the settings' JSON form from the interface.

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "core/record_toml.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text_of(data, size);
    if (auto settings = record::read_toml_text<config::AppSettings>(text)) {
        auto written = config::settings_to_toml(*settings);
        auto again = record::read_toml_text<config::AppSettings>(written);
        if (!again)
            fuzz::check_failed("written settings.toml does not read: {}\n{}", again.error().message(), written);
        if (*again != *settings)
            fuzz::check_failed("settings.toml changes on a round:\n{}", written);
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return 0;
    if (auto settings = config::app_settings_from_json(parsed)) {
        auto json = config::app_settings_to_json(*settings);
        auto again = config::app_settings_from_json(nlohmann::json::parse(json));
        if (!again || *again != *settings)
            fuzz::check_failed("the settings' JSON form changes on a round: {}", json);
    }
    return 0;
}
