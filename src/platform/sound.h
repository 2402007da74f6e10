#pragma once

#include <cmath>
#include <filesystem>

#include "core/error.h"

namespace odb::platform {

// The factor each decoded sample is multiplied by: the volume as it is,
// without clamping, except that a volume that is not a finite number
// (the profile store allows inf) plays silence instead of a full-scale
// square wave.
inline float sample_gain(float volume) { return std::isfinite(volume) ? volume : 0.0f; }

// Decodes `path` by its content (WAV, FLAC, Ogg Vorbis, MP3) and plays it to
// its end on the default audio output, each sample scaled by
// sample_gain(volume); blocks until the output has played everything. The
// volume is applied to the samples, never set as a stream volume that the
// sound server would remember.
Result<void> play_sound_file(const std::filesystem::path& path, float volume);

}  // namespace odb::platform
