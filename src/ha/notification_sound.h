#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace odb::ha {

// Decides whether a notification plays a sound and, when it does, starts it
// on a thread of its own; never blocks on the sound and reports every
// problem in the log only.
void play_notification_sound(const std::string& title, const std::string& message,
                             const std::optional<std::string>& sound_path, float volume, bool muted);

// Plays the file to its end on the calling thread.
Result<void> play_sound_file(const std::string& path, float volume);

}  // namespace odb::ha
