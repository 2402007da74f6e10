// notifications.toml, compared as text after a round (a volume may be NaN).

#include "config/notifications_config.h"
#include "core/record_toml.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto notifications = record::read_toml_text<config::NotificationsConfig>(fuzz::text_of(data, size));
    if (!notifications)
        return 0;
    auto written = config::notifications_to_toml(*notifications);
    auto again = record::read_toml_text<config::NotificationsConfig>(written);
    if (!again)
        fuzz::check_failed("written notifications.toml does not read: {}\n{}", again.error().message(), written);
    if (config::notifications_to_toml(*again) != written)
        fuzz::check_failed("notifications.toml changes on a second round:\n{}\n---\n{}", written,
                           config::notifications_to_toml(*again));
    (void)config::profiles_to_json(*notifications).dump();
    return 0;
}
