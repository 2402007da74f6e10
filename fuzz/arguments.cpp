// A command's arguments as a page sends them, read with the argument kinds
// the commands use and with the records' own JSON readers.

#include <nlohmann/json.hpp>

#include "app/arguments.h"
#include "config/config.h"
#include "config/notifications_config.h"
#include "config/settings.h"
#include "config/window_state.h"
#include "core/json_scan.h"
#include "fuzz_check.h"
#include "vcam/scenes/scene_model.h"

using namespace odb;

// Every typed get below drops its result, so a value or a refusal both pass; only a crash or a
// failed check inside the reader stops the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text_of(data, size);
    // The shells hand on only what the scanner calls one object (or nothing).
    if (!text.empty() && json_scan::kind_of(text) != json_scan::Kind::object)
        return 0;
    // The reader is built over the whole object text; keys it lacks or holds with the wrong kind
    // must end in a refusal for each kind asked for.
    app::Arguments args(text, "fuzz");
    (void)args.get<std::string>("title");
    (void)args.get<std::optional<std::string>>("image");
    (void)args.get<float>("volume");
    (void)args.get<double>("opacity");
    (void)args.get<bool>("enabled");
    (void)args.get<std::int32_t>("x");
    (void)args.get<std::uint32_t>("width");
    (void)args.get<std::uint16_t>("port");
    (void)args.get<std::uint8_t>("index");
    (void)args.get<std::vector<std::string>>("names");
    (void)args.get<std::vector<std::uint8_t>>("frameData");
    (void)args.get<std::optional<std::uint64_t>>("deviceIndex");
    (void)args.get<config::WindowState>("state");
    (void)args.get<config::NotificationProfile>("profile");

    // A config that reads must give the same JSON text after one more read and write; the texts
    // are compared, not the records.
    if (auto config = args.read<config::Config>("config", config::config_from_json)) {
        auto json = config::config_to_json(*config);
        auto again = config::config_from_json(nlohmann::json::parse(json));
        if (!again || config::config_to_json(*again) != json)
            fuzz::check_failed("a config argument changes on a round: {}", json);
    }
    // Settings are compared as records with !=, so a field that the JSON writer drops or changes
    // fails here even when its text would look stable.
    if (auto settings = args.read<config::AppSettings>("settings", config::app_settings_from_json)) {
        auto again = config::app_settings_from_json(nlohmann::json::parse(config::app_settings_to_json(*settings)));
        if (!again || *again != *settings)
            fuzz::check_failed("a settings argument changes on a round");
    }
    (void)args.read<std::vector<vcam::Layer>>("layers", vcam::read_layers);
    // Every input returns 0; a broken rule ends the run through check_failed's abort instead.
    return 0;
}
