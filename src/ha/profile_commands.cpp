/*
 * Registers the four notification profile commands; each reads its arguments and hands them, with
 * the shared state, to the profile functions.
 */
#include "ha/feature_commands.h"
#include "ha/profiles.h"

namespace odb::ha {

void register_profile_commands(app::CommandRegistry& registry, HaShared& shared) {
    using app::Dispatch;
    // Listing only reads the file, so it runs as a task.
    registry.add("get_notification_profiles", Dispatch::task,
                 [](app::Application&, const app::Arguments&) { return get_notification_profiles(); });
    // These wait for the file's lock and may wait for room in the channel.
    registry.add("create_notification_profile", Dispatch::blocking,
                 [&shared](app::Application&, const app::Arguments& arguments) -> Result<std::string> {
                     auto profile = TRY(arguments.get<config::NotificationProfile>("profile"));
                     // A failed save or send comes back as the command's error; success returns
                     // JSON null.
                     TRY(create_notification_profile(shared, std::move(profile)));
                     return app::kJsonNull;
                 });
    // An update only records the edit and schedules its save on the runtime, so it neither waits
    // for the file's lock nor sends, and it runs as a task.
    registry.add("update_notification_profile", Dispatch::task,
                 [&shared](app::Application& app, const app::Arguments& arguments) -> Result<std::string> {
                     auto profile = TRY(arguments.get<config::NotificationProfile>("profile"));
                     update_notification_profile(app.runtime(), shared, std::move(profile));
                     return app::kJsonNull;
                 });
    registry.add("delete_notification_profile", Dispatch::blocking,
                 [&shared](app::Application&, const app::Arguments& arguments) -> Result<std::string> {
                     auto name = TRY(arguments.get<std::string>("name"));
                     TRY(delete_notification_profile(shared, name));
                     return app::kJsonNull;
                 });
}

}  // namespace odb::ha
