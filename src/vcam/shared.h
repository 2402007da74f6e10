#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/shared.h"
#include "platform/process.h"
#include "vcam/devices.h"

namespace odb::vcam {

// The state of the cameras and streams: the go2rtc relay (at most one), the running
// cameras (taken before the frame slots whenever both are needed) and the
// cameras' pending-frame slots, which the per-frame road takes briefly.
struct VcamShared {
    SharedHandle<std::optional<platform::Process>> go2rtc_process =
        make_shared_handle<std::optional<platform::Process>>();
    SharedHandle<VirtualCameraDevices> virtual_cameras = make_shared_handle<VirtualCameraDevices>();
    SharedHandle<FrameSlots> frame_slots = make_shared_handle<FrameSlots>();
    // The application's log list (the Home Assistant link's `logs`), where a
    // failed camera creation is noted for the interface.
    SharedHandle<std::vector<std::string>> logs = make_shared_handle<std::vector<std::string>>();
};

}  // namespace odb::vcam
