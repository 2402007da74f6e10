#include "ha/link_actions.h"

#include "core/log.h"
#include "ha/status_report.h"

namespace odb::ha {

LinkActions missing_link_actions() {
    LinkActions actions;
    actions.show_toast = [](const Notification&) -> Result<void> {
        return fail("toast windows are not part of this build");
    };
    actions.play_sound = [](const Notification& notification) {
        if (notification.sound_path && !notification.muted)
            log::warn(kLinkTarget, "Notification sounds are not part of this build: {} not played",
                      *notification.sound_path);
    };
    actions.execute_action = [](std::string_view) -> Result<void> {
        return fail("power actions are not part of this build");
    };
    return actions;
}

LinkActions complete(LinkActions actions) {
    auto missing = missing_link_actions();
    if (!actions.show_toast)
        actions.show_toast = std::move(missing.show_toast);
    if (!actions.play_sound)
        actions.play_sound = std::move(missing.play_sound);
    if (!actions.execute_action)
        actions.execute_action = std::move(missing.execute_action);
    return actions;
}

}  // namespace odb::ha
