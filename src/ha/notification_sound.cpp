/*
 * Decides whether a notification sound plays and starts it on a detached thread, logging each step
 * and every failure instead of returning them. play_notification_sound checks muted, then a path,
 * then that stat finds the file. Only after all three does a thread run sound_playback_thread,
 * which calls play_sound_file and logs its outcome.
 */
#include "ha/notification_sound.h"

#include <sys/stat.h>

#include <exception>
#include <thread>

#include "core/debug_format.h"
#include "core/guarded.h"
#include "core/log.h"
#include "platform/sound.h"

namespace odb::ha {
namespace {

constexpr char kTarget[] = "app_lib::notifications";

std::string num(float value) { return shortest_number(value, false); }

void sound_playback_thread(const std::string& path, float volume) {
    log::info(kTarget, "Sound playback thread started for: {}", path);
    if (auto played = play_sound_file(path, volume); !played)
        log::error(kTarget, "Error playing sound in thread: {}", played.error().message());
    else
        log::info(kTarget, "Sound playback completed successfully");
}

}  // namespace

Result<void> play_sound_file(const std::string& path, float volume) { return platform::play_sound_file(path, volume); }

void play_notification_sound(const std::string& title, const std::string& message,
                             const std::optional<std::string>& sound_path, float volume, bool muted) {
    log::info(kTarget, "Notification requested: {} - {} (volume: {}, muted: {})", title, message, num(volume), muted);
    if (muted) {
        log::info(kTarget, "Audio is muted, skipping sound playback");
        return;
    }
    if (!sound_path) {
        log::info(kTarget, "No sound file provided for notification");
        return;
    }
    const std::string& path = *sound_path;
    log::info(kTarget, "Attempting to play sound: {} (volume: {})", path, num(volume));
    struct stat status {};
    // An empty path fails like a missing file, and stat is never asked about it; the check here
    // puts a missing file in the log at once rather than from the thread.
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        log::error(kTarget, "Failed to play notification sound: {}", "Sound file not found: " + path);
        return;
    }
    log::info(kTarget, "Sound file exists at path: {}", path);
    // Starting a thread can throw std::system_error; the catch turns that into a log line, and the
    // notification goes on without sound.
    try {
        // Not joined: a sound plays to its end on its own, or ends with the process.
        std::thread([path, volume] { guarded("sound playback", [&] { sound_playback_thread(path, volume); }); })
            .detach();
    } catch (const std::exception& e) {
        log::error(kTarget, "Failed to start sound playback thread: {}", e.what());
        return;
    }
    log::info(kTarget, "Sound playback initiated successfully");
}

}  // namespace odb::ha
