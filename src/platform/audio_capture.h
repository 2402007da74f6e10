#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace odb::platform::audio {

// The sample formats a sound server can report for a device.
enum class SampleFormat { u8, i16, u16, i24, i32, f32, alaw, ulaw };

// The format's short name as messages show it: "I16", "F32", ...
std::string_view short_name(SampleFormat format);

// A device as the user knows it: its description, and the server's source
// that capturing it records (a sink's monitor: what it plays).
struct Device {
    std::string name;
    std::string capture_source;
};

// Sinks can play sound; sources (every sink's monitor among them) record.
enum class Direction { output, input };

// The server's devices of one direction, in the server's order; devices
// whose description is missing are left out. Fails as a whole when the
// server cannot be reached or does not answer in time (a server is never
// started for it).
Result<std::vector<Device>> list_devices(Direction direction);

// Whether an error of this module means that a server took the connection
// but did not answer within its deadline: a hung server, not a missing one.
bool is_no_answer(const Error& error);

// What a device records in: the sample rate, channel count and format of
// its capture source. Fails when the source is gone.
struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::f32;
};
Result<InputConfig> default_input_config(const Device& device);

// A capture stream on one device, on a server connection and a capture
// thread of its own. It records only from that device: when the device goes
// away the stream fails rather than moving to another one. A stream that
// fails or ends by itself (device or server gone) is over: the error
// callback says why, once, and no data follows. Destroying it stops
// capture, ends the capture thread and releases the callbacks.
class CaptureStream {
public:
    // Interleaved samples in the configuration's format, native byte order,
    // about 20 ms at a time. Both callbacks run on the capture thread.
    using DataCallback = std::function<void(std::span<const std::byte> samples)>;
    using ErrorCallback = std::function<void(const std::string& text)>;

    // Connects and sets the stream up, paused. Errors carry the sound
    // server's own text.
    static Result<std::unique_ptr<CaptureStream>> build(const Device& device, const InputConfig& config,
                                                        DataCallback on_data, ErrorCallback on_error);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Begins delivering samples.
    Result<void> start();

    struct Impl;

private:
    explicit CaptureStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace odb::platform::audio
