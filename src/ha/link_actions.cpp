/*
 * Pairs a notification's toast with its sound, deferring the sound until the toast has had its
 * turn.
 */
#include "ha/link_actions.h"

#include "core/log.h"
#include "ha/status_report.h"

namespace odb::ha {

void show_toast_then_sound(const LinkActions& actions, const Notification& notification) {
    auto sound = [play = actions.play_sound, notification] { play(notification); };
    if (auto shown = actions.show_toast(notification, std::move(sound)); !shown)
        log::error(kLinkTarget, "Failed to show toast: {}", shown.error().message());
}

}  // namespace odb::ha
