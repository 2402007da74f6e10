#pragma once

// The id a new scene gets: a text shaped like a version-4 UUID, made from
// the sub-second part of the clock alone.

#include <cstdint>
#include <string>

#include "vcam/scenes/scene_model.h"

namespace odb::vcam {

// The id for `nanoseconds` (0 to 999,999,999).
std::string scene_id_for(std::uint32_t nanoseconds);

// The sub-second part of the system clock in nanoseconds; 0 before 1970.
std::uint32_t clock_subsecond_nanoseconds();

// The id for `nanoseconds`, or, while that is taken by an input or output
// of `model`, the id of the next nanosecond: two scenes never share an id.
std::string new_scene_id(std::uint32_t nanoseconds, const VirtualCamerasData& model);

}  // namespace odb::vcam
