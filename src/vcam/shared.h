#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/shared.h"
#include "vcam/devices.h"

namespace odb::vcam {

// A child process the program keeps running (the go2rtc relay).
struct ChildProcessHandle {
    int pid = -1;
};

// The state of the cameras and streams: the relay child, the running
// cameras (taken before the frame slots whenever both are needed) and the
// cameras' pending-frame slots, which the per-frame road takes briefly.
struct VcamShared {
    SharedHandle<std::optional<ChildProcessHandle>> go2rtc_process = make_shared_handle<std::optional<ChildProcessHandle>>();
    SharedHandle<VirtualCameraDevices> virtual_cameras = make_shared_handle<VirtualCameraDevices>();
    SharedHandle<FrameSlots> frame_slots = make_shared_handle<FrameSlots>();
    // The application's log list (the Home Assistant link's `logs`), where a
    // failed camera creation is noted for the interface.
    SharedHandle<std::vector<std::string>> logs = make_shared_handle<std::vector<std::string>>();
};

}  // namespace odb::vcam
