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
    // The saved scenes the start-up restore has still to make cameras for;
    // a removal takes its id out, and the restore then makes none for it.
    std::set<std::string> restoring;
};

// A camera's newest frame waiting for its frame thread.
struct PendingFrameSlot;
using FrameSlots = std::map<std::string, std::shared_ptr<PendingFrameSlot>>;

}  // namespace odb::vcam
