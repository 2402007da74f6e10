#pragma once

// The notification profile commands' work: list, create, edit with a
// debounced save, delete.
//
// Every load-change-save of notifications.toml holds the file's lock, so two
// of them can never undo each other's change; a channel send happens only
// after the lock is released. Create and delete drop a pending edit of the
// same name, so a deleted profile cannot come back with a late save.

#include <chrono>
#include <string>

#include "config/notifications_config.h"
#include "core/error.h"
#include "core/runtime.h"
#include "ha/shared.h"

namespace odb::ha {

inline constexpr std::chrono::milliseconds kProfileSaveDelay{500};

using PendingSaves = SharedHandle<std::map<std::string, PendingProfileSave>>;

// The JSON array of the profiles in name order.
Result<std::string> get_notification_profiles();

Result<void> create_notification_profile(HaShared& shared, config::NotificationProfile profile);

// Records the edit and schedules its save 500 ms later; never fails.
void update_notification_profile(Runtime& runtime, HaShared& shared, config::NotificationProfile profile,
                                 std::chrono::milliseconds delay = kProfileSaveDelay);

// The delayed save of one edit: writes the pending edit of `name` once it
// is at least `delay` old; a newer edit leaves it to its own task. A saved
// edit that changed the title sends RegisterProfile on `commands` (when
// given), so the profile's button shows the new title.
void save_profile_after_debounce(const PendingSaves& pending, const std::string& name,
                                 std::chrono::milliseconds delay = kProfileSaveDelay,
                                 const SharedHandle<Sender<HaCommand>>& commands = {});

// Writes every edit still waiting for its delayed save, at once, in one
// load-change-save of the file: the ending calls it, so that no edit made
// just before a quit is lost. The delayed saves then find nothing to do.
void save_pending_profile_edits(const PendingSaves& pending);

Result<void> delete_notification_profile(HaShared& shared, const std::string& name);

}  // namespace odb::ha
