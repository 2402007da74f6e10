#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/shared.h"
#include "platform/process.h"
#include "vcam/cameras/devices.h"

namespace odb::vcam {

// The start-up restore first removes the cameras no saved scene owns; a
// camera made before that has ended would be one of them.
class StartupSweep {
public:
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    // False when it has not ended within `limit`.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// The state of the cameras and streams: the go2rtc relay (at most one), the running
// cameras (taken before the frame slots whenever both are needed) and the
// cameras' pending-frame slots, which the per-frame road takes briefly.
struct VcamShared {
    SharedHandle<std::optional<platform::Process>> go2rtc_process =
        make_shared_handle<std::optional<platform::Process>>();
    SharedHandle<VirtualCameraDevices> virtual_cameras = make_shared_handle<VirtualCameraDevices>();
    SharedHandle<FrameSlots> frame_slots = make_shared_handle<FrameSlots>();
    std::shared_ptr<StartupSweep> startup_sweep = std::make_shared<StartupSweep>();
    // The application's log list (the Home Assistant link's `logs`), where a
    // failed camera creation is noted for the interface.
    SharedHandle<std::vector<std::string>> logs = make_shared_handle<std::vector<std::string>>();
};

}  // namespace odb::vcam
