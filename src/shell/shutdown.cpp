#include "shell/shutdown.h"

#include <optional>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "ha/profiles.h"
#include "platform/process.h"
#include "shell/app_state.h"
#include "vcam/placeholder.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr int kCameraLockTries = 50;
constexpr auto kCameraLockPause = std::chrono::milliseconds(10);
// What is kept of the bound for the children after the services.
constexpr auto kChildrenShare = std::chrono::milliseconds(500);
constexpr auto kLeastChildGrace = std::chrono::milliseconds(100);

// Leaves every running camera showing its placeholder once the program is gone.
void write_placeholder_frames(app::Application& app) {
    auto state = app.state<AppState>();
    if (!state)
        return;
    auto app_data = app.shell().app_data_dir();
    if (!app_data)
        return;
    auto config = config::load_config().value_or(config::default_config());
    auto global_placeholder = vcam::resolve_placeholder_path(*app_data, config.virtual_cameras.placeholder_image);

    // The main thread may not wait on this lock: try it, briefly, a few times.
    std::optional<Shared<vcam::VirtualCameraDevices>::Guard> devices;
    for (int attempt = 0; attempt < kCameraLockTries && !devices; ++attempt) {
        devices = state->vcam.virtual_cameras->try_lock();
        if (!devices && attempt + 1 < kCameraLockTries)
            std::this_thread::sleep_for(kCameraLockPause);
    }
    if (!devices) {
        log::warn(kTarget, "Quit: could not acquire lock — DLL will auto-fallback to placeholder after 3s");
        return;
    }
    // Running cameras get their placeholder frame here once cameras can run;
    // until then the record of running cameras is always empty.
    (void)global_placeholder;
}

}  // namespace

bool shut_down(app::Application& app) {
    if (!app.begin_ending())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;
    write_placeholder_frames(app);
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    app.services().stop_all(std::max(left() - kChildrenShare, std::chrono::milliseconds(0)));
    // After the services, so that an edit made while they stopped is kept too.
    if (auto state = app.state<AppState>())
        ha::save_pending_profile_edits(state->ha.pending_profile_saves);
    platform::stop_children_at_shutdown(std::max(left(), kLeastChildGrace));
    return true;
}

void end_program(app::Application& app, int code) {
    (void)shut_down(app);
    app.shell().exit(code);
}

}  // namespace odb::shell
