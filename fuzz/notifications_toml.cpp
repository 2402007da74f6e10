// notifications.toml, compared as text after a round (a volume may be NaN).

#include "config/notifications_config.h"
#include "core/record_toml.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The round trip compares only the written texts, never the read records, and fails when a
    // record that reads cannot be written or rewrites differently.
    auto notifications = fuzz::check_round_trip(
        "notifications.toml", fuzz::text_of(data, size),
        [](std::string_view text) { return record::read_toml_text<config::NotificationsConfig>(text); },
        [](const config::NotificationsConfig& value) { return config::notifications_to_toml(value); });
    // The profiles' JSON is built and dumped for each record that reads, but its text is not
    // checked.
    if (notifications)
        (void)config::profiles_to_json(notifications->read).dump();
    return 0;
}
