#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace odb::vcam {

// A running virtual camera; defined with the camera devices.
struct VirtualCameraDevice;

// The running cameras by scene id, and the scenes currently streaming.
struct VirtualCameraDevices {
    std::map<std::string, std::shared_ptr<VirtualCameraDevice>> devices;
    std::set<std::string> active_outputs;
};

// A camera's newest frame waiting for its frame thread.
struct PendingFrameSlot;
using FrameSlots = std::map<std::string, std::shared_ptr<PendingFrameSlot>>;

}  // namespace odb::vcam
