#include "nowplaying/audio_devices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_bound.h"

namespace odb::nowplaying {
namespace {

namespace audio = platform::audio;

constexpr char kTarget[] = "app_lib::now_playing";

// Whether the last listing met a server that took the connection and then
// said nothing. A hung server lists nothing, like a missing one; the user
// is told which it is once per hang, however often the list is asked for.
std::atomic<bool> server_silent{false};

std::vector<audio::Device> devices_or_none(audio::Direction direction) {
    auto devices = audio::list_devices(direction);
    if (devices || !audio::is_no_answer(devices.error())) {
        server_silent.store(false);
        return devices ? std::move(*devices) : std::vector<audio::Device>{};
    }
    if (!server_silent.exchange(true))
        log::warn(kTarget, "The sound server does not answer: no audio device can be listed until it does");
    return {};
}

// The buffer as samples of T: in place when aligned, else through a copy.
template <class T>
std::vector<float> convert(std::span<const std::byte> bytes) {
    const std::size_t count = bytes.size() / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0)
        return to_f32(std::span(reinterpret_cast<const T*>(bytes.data()), count));
    std::vector<T> copy(count);
    std::memcpy(copy.data(), bytes.data(), count * sizeof(T));
    return to_f32(std::span<const T>(copy));
}

using Converter = std::vector<float> (*)(std::span<const std::byte>);

Result<Converter> converter_for(audio::SampleFormat format) {
    switch (format) {
    case audio::SampleFormat::i16: return &convert<std::int16_t>;
    case audio::SampleFormat::u16: return &convert<std::uint16_t>;
    case audio::SampleFormat::f32: return &convert<float>;
    default: return fail(fmt::format("Unsupported sample format: {}", audio::short_name(format)));
    }
}

struct Capture {
    audio::Device device;
    audio::InputConfig config;
};

Result<Capture> prepare_capture(const std::string& name) {
    auto device = TRY(find_audio_device(name));
    auto config = audio::default_input_config(device);
    if (!config)
        return fail("Failed to get default input config", config.error());
    return Capture{std::move(device), *config};
}

}  // namespace

std::vector<std::string> list_audio_devices() {
    std::vector<std::string> names;
    for (auto& device : devices_or_none(audio::Direction::output))
        names.push_back(std::move(device.name));
    for (auto& device : devices_or_none(audio::Direction::input))
        if (std::ranges::find(names, device.name) == names.end())
            names.push_back(std::move(device.name));
    return names;
}

Result<audio::Device> find_audio_device(const std::string& name) {
    for (auto direction : {audio::Direction::input, audio::Direction::output})
        for (auto& device : devices_or_none(direction))
            if (device.name == name)
                return std::move(device);
    return fail(fmt::format("Audio device '{}' not found", name));
}

std::vector<float> to_f32(std::span<const std::int16_t> samples) {
    std::vector<float> out(samples.size());
    std::ranges::transform(samples, out.begin(), [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
    return out;
}

std::vector<float> to_f32(std::span<const std::uint16_t> samples) {
    std::vector<float> out(samples.size());
    std::ranges::transform(samples, out.begin(),
                           [](std::uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; });
    return out;
}

std::vector<float> to_f32(std::span<const float> samples) { return {samples.begin(), samples.end()}; }

std::size_t level_chunk_size(std::uint32_t sample_rate, std::uint32_t channels) {
    // Below ten samples a second there is no tenth of a second to average:
    // an empty chunk would make every level 0/0.
    auto chunk = static_cast<std::uint64_t>(sample_rate) * channels / 10;
    return static_cast<std::size_t>(std::max<std::uint64_t>(chunk, 1));
}

LevelChunker::LevelChunker(std::size_t chunk_size) : chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
    buffer_.reserve(chunk_size_);
}

std::optional<float> LevelChunker::feed(std::span<const float> samples) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    if (buffer_.size() < chunk_size_)
        return std::nullopt;
    float sum = 0.0f;
    for (float x : buffer_)
        sum += x * x;
    float level = std::sqrt(sum / static_cast<float>(buffer_.size()));
    buffer_.clear();
    return level;
}

Result<LevelMonitor> start_level_stream(const std::string& name) {
    auto capture = TRY(prepare_capture(name));
    auto converter = TRY(converter_for(capture.config.format));
    auto [sender, receiver] = make_channel<float>(std::numeric_limits<std::size_t>::max());
    // Only the capture thread touches it: both callbacks run there.
    struct LevelSource {
        std::optional<Sender<float>> sender;
        LevelChunker chunker;
    };
    const auto chunk_size = level_chunk_size(capture.config.sample_rate, capture.config.channels);
    auto source = std::make_shared<LevelSource>(LevelSource{std::move(sender), LevelChunker(chunk_size)});
    auto stream = TRY(audio::CaptureStream::build(
        capture.device, capture.config,
        [source, converter](std::span<const std::byte> bytes) {
            if (!source->sender)
                return;
            auto samples = converter(bytes);
            if (auto level = source->chunker.feed(samples))
                (void)source->sender->send(*level);  // nobody listening any more: dropped
        },
        [source](const std::string& text) {
            log::error(kTarget, "Audio meter error: {}", text);
            // The stream is over: its receiver sees the end after the levels it holds.
            source->sender.reset();
        }));
    if (auto started = stream->start(); !started)
        return fail("Failed to start level monitor stream", started.error());
    return LevelMonitor(std::move(stream), std::move(receiver));
}

Result<RecordedAudio> record_snippet(const std::string& name, std::uint32_t secs, std::stop_token stop) {
    auto capture = TRY(prepare_capture(name));
    const auto& config = capture.config;
    log::info(kTarget, "Recording {}s from '{}' ({}Hz, {}ch, {})", secs, log::bounded(name), config.sample_rate, config.channels,
              platform::audio::short_name(config.format));
    auto converter = TRY(converter_for(config.format));

    struct Snippet {
        std::mutex mutex;
        std::condition_variable_any lost_changed;
        std::vector<float> samples;
        std::optional<std::string> lost;  // why the stream ended by itself
        std::atomic<bool> stopped{false};
    };
    auto snippet = std::make_shared<Snippet>();
    auto stream = TRY(audio::CaptureStream::build(
        capture.device, config,
        [snippet, converter](std::span<const std::byte> bytes) {
            if (snippet->stopped.load())
                return;
            auto samples = converter(bytes);
            std::lock_guard lock(snippet->mutex);
            snippet->samples.insert(snippet->samples.end(), samples.begin(), samples.end());
        },
        [snippet](const std::string& text) {
            log::error(kTarget, "Audio stream error: {}", text);
            std::lock_guard lock(snippet->mutex);
            snippet->lost = text;
            snippet->lost_changed.notify_all();
        }));
    if (auto started = stream->start(); !started)
        return fail("Failed to start audio stream", started.error());

    std::optional<std::string> cut_short;
    {
        std::unique_lock lock(snippet->mutex);
        auto lost = [&] { return snippet->lost.has_value(); };
        if (snippet->lost_changed.wait_for(lock, stop, std::chrono::seconds(secs), lost))
            cut_short = snippet->lost;
    }
    snippet->stopped.store(true);
    stream.reset();
    // A part of a snippet would be identified as something it is not.
    if (cut_short)
        return fail(fmt::format("Audio stream lost: {}", *cut_short));

    RecordedAudio recorded;
    {
        std::lock_guard lock(snippet->mutex);
        recorded.samples = snippet->samples;
    }
    log::info(kTarget, "Recorded {} samples", recorded.samples.size());
    recorded.sample_rate = config.sample_rate;
    recorded.channels = config.channels;
    return recorded;
}

}  // namespace odb::nowplaying
