#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "platform/audio_capture.h"

namespace odb::nowplaying {

// The device names a user can choose from: every device that plays sound,
// in the server's order (equal names kept), then every device that records
// whose name is not listed yet. Never fails: a list that cannot be read
// adds nothing.
std::vector<std::string> list_audio_devices();

// The first recording device with exactly this name, else the first device
// that plays sound; "Audio device '{}' not found" otherwise.
Result<platform::audio::Device> find_audio_device(const std::string& name);

// Samples as floats in -1..1: I16 over 32767 (so -32768 is slightly below
// -1), U16 scaled onto -1..1, F32 as it is.
std::vector<float> to_f32(std::span<const std::int16_t> samples);
std::vector<float> to_f32(std::span<const std::uint16_t> samples);
std::vector<float> to_f32(std::span<const float> samples);

// Interleaved samples in about 100 ms: rate x channels / 10, and never
// less than one sample, so that a level always has samples to average.
std::size_t level_chunk_size(std::uint32_t sample_rate, std::uint32_t channels);

// Collects samples until a chunk is full, then gives the root-mean-square
// of everything collected (all channels together) and starts again.
class LevelChunker {
public:
    explicit LevelChunker(std::size_t chunk_size);
    std::optional<float> feed(std::span<const float> samples);

private:
    std::size_t chunk_size_;
    std::vector<float> buffer_;
};

// A running capture stream on one device and the receiver of its levels:
// one level for about every 100 ms of audio. Destroying it stops capture;
// the receiver then reports the end once the buffered levels are taken, as
// it does when the stream ends by itself (its device or the server gone).
class LevelMonitor {
public:
    Receiver<float>& levels() { return levels_; }

private:
    friend Result<LevelMonitor> start_level_stream(const std::string& name);
    LevelMonitor(std::unique_ptr<platform::audio::CaptureStream> stream, Receiver<float> levels)
        : levels_(std::move(levels)), stream_(std::move(stream)) {}

    Receiver<float> levels_;
    std::unique_ptr<platform::audio::CaptureStream> stream_;  // stopped before the receiver goes
};

// Starts capturing `name` and returns once samples flow. Stream errors while
// capturing are logged ("Audio meter error: {}").
Result<LevelMonitor> start_level_stream(const std::string& name);

// One recorded snippet: interleaved samples, its rate and channel count.
struct RecordedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
};

// Records `secs` seconds of `name`, blocking the calling thread; a stop
// request on `stop` ends the recording early with what it has. A stream
// that ends by itself before then fails it ("Audio stream lost: {}").
Result<RecordedAudio> record_snippet(const std::string& name, std::uint32_t secs, std::stop_token stop = {});

}  // namespace odb::nowplaying
