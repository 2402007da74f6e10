#pragma once

// The frame road reaching up to the cameras: refused.
#include "vcam/cameras/camera_devices.h"
