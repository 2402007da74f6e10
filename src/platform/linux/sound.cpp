// Sound files through libsndfile, played through PulseAudio (which PipeWire
// also serves) with the simple blocking API: one stream per sound.
#include "platform/sound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"

namespace odb::platform {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndfileCloser>;

struct SimpleCloser {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using PlaybackStream = std::unique_ptr<pa_simple, SimpleCloser>;

constexpr sf_count_t kChunkFrames = 4096;
constexpr pa_usec_t kBufferUsec = 400 * 1000;  // ample for a busy machine; a notification needs no low latency

struct Decoder {
    SoundFile file;
    SF_INFO info{};
};

Result<Decoder> open_decoder(const std::filesystem::path& path) {
    // The system's text alone: the notification's log line shows it as it is.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(os_error(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode))
        return std::unexpected(os_error(S_ISDIR(status.st_mode) ? EISDIR : errno));
    Decoder decoder;
    // Format 0: libsndfile recognises the format from the content; it closes
    // the descriptor with the file (and on failure).
    decoder.file.reset(sf_open_fd(fd.release(), SFM_READ, &decoder.info, SF_TRUE));
    if (!decoder.file)
        return fail(fmt::format("Unrecognised sound file: {}", sf_strerror(nullptr)));
    if (decoder.info.channels < 1 || decoder.info.channels > static_cast<int>(PA_CHANNELS_MAX) || decoder.info.samplerate < 1 ||
        decoder.info.samplerate > static_cast<int>(PA_RATE_MAX))
        return fail(fmt::format("Unsupported sound file: {} channels at {} Hz", decoder.info.channels,
                                decoder.info.samplerate));
    return decoder;
}

Result<PlaybackStream> open_output(const SF_INFO& info) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(info.samplerate);
    spec.channels = static_cast<std::uint8_t>(info.channels);
    // A short buffer: without one the server may pick its longest latency
    // (two seconds on some sinks), and a short sound would wait for it.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    PlaybackStream stream(pa_simple_new(nullptr, "Orvanta Desk Bridge", PA_STREAM_PLAYBACK, nullptr,
                                        "Notification sound", &spec, nullptr, &attributes, &error));
    if (!stream)
        return fail(fmt::format("No audio output: {}", pa_strerror(error)));
    return stream;
}

}  // namespace

Result<void> play_sound_file(const std::filesystem::path& path, float volume) {
    Decoder decoder = TRY(open_decoder(path));
    PlaybackStream stream = TRY(open_output(decoder.info));
    const float gain = sample_gain(volume);
    const auto channels = static_cast<std::size_t>(decoder.info.channels);
    std::vector<float> samples(static_cast<std::size_t>(kChunkFrames) * channels);
    int error = 0;
    for (;;) {
        sf_count_t frames = sf_readf_float(decoder.file.get(), samples.data(), kChunkFrames);
        if (frames <= 0)
            break;
        std::size_t count = static_cast<std::size_t>(frames) * channels;
        for (std::size_t i = 0; i < count; ++i)
            samples[i] *= gain;
        if (pa_simple_write(stream.get(), samples.data(), count * sizeof(float), &error) < 0)
            return fail(fmt::format("Audio output failed: {}", pa_strerror(error)));
    }
    if (sf_error(decoder.file.get()) != SF_ERR_NO_ERROR)
        return fail(fmt::format("Cannot decode sound file: {}", sf_strerror(decoder.file.get())));
    if (pa_simple_drain(stream.get(), &error) < 0)
        return fail(fmt::format("Audio output failed: {}", pa_strerror(error)));
    return {};
}

}  // namespace odb::platform
