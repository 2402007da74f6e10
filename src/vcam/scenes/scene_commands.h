#pragma once

// The scene commands (the scene editor reads and edits virtual_cameras.json
// and creates or removes each scene's camera through them), the removal of
// one running camera, and the start-up restore of the saved scenes' cameras.

#include <string>

#include "app/application.h"
#include "app/command_registry.h"
#include "vcam/shared.h"

namespace odb::vcam {

// With them, the frame commands of the scenes' cameras.
void register_scene_commands(app::CommandRegistry& registry, VcamShared& shared);

// Takes the scene's camera out of the locked record (stopping it and taking
// it off the system's list) and the id out of the streaming outputs; an
// error when some of the camera may still run (and be listed).
Result<void> remove_running_camera(VirtualCameraDevices& devices, const std::string& id);

// First ends and removes the cameras in the private folder that no saved
// scene owns, then creates a camera for every saved scene, enabled or not,
// one after another, taking the devices lock only to register each; the
// model file is not written.
void restore_virtual_cameras(app::Application& app, VcamShared shared);

}  // namespace odb::vcam
