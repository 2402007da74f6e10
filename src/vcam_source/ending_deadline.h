#pragma once

// A bound on the media source's ending: once armed, the process ends with
// the given exit code after `bound` at the latest, whatever the ending's
// own thread is held in by then (a library call that never returns).

#include <chrono>

namespace odb::vcam_source {

// Never disarmed: the process is on its way out. The first arming holds;
// later ones change nothing. When no thread can be started for it, the
// process ends at once with that code.
void arm_ending_deadline(std::chrono::milliseconds bound, int exit_code) noexcept;

}  // namespace odb::vcam_source
