#include "nowplaying/fingerprint.h"

#include <chromaprint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/debug_format.h"

namespace odb::nowplaying {
namespace {

constexpr int kAlgorithmTest1 = CHROMAPRINT_ALGORITHM_TEST1;

struct ContextDeleter {
    void operator()(ChromaprintContext* context) const { chromaprint_free(context); }
};
struct ChromaprintMemory {
    void operator()(void* memory) const { chromaprint_dealloc(memory); }
};

std::string start_problem(std::uint32_t sample_rate, std::uint32_t channels) {
    if (channels == 0)
        return "no channels";
    if (sample_rate == 0)
        return "a sample rate of 0 Hz";
    return fmt::format("cannot take {} Hz with {} channels", sample_rate, channels);
}

}  // namespace

std::int16_t to_i16(float sample) {
    float scaled = sample * 32767.0f;
    if (std::isnan(scaled))
        return 0;
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(std::trunc(scaled));
}

std::string base64_url(std::span<const unsigned char> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0})
            text.push_back(kAlphabet[(group >> shift) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t group = bytes[i] << 16;
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
    }
    return text;
}

Result<Fingerprint> fingerprint_audio(const RecordedAudio& audio) {
    std::vector<std::int16_t> samples(audio.samples.size());
    std::ranges::transform(audio.samples, samples.begin(), to_i16);

    std::unique_ptr<ChromaprintContext, ContextDeleter> context(chromaprint_new(kAlgorithmTest1));
    if (!context)
        return fail("Fingerprinter start failed: \"the fingerprinter could not be made\"");
    bool started = audio.channels > 0 && audio.sample_rate > 0 &&
                   audio.sample_rate <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()) &&
                   audio.channels <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()) &&
                   chromaprint_start(context.get(), static_cast<int>(audio.sample_rate),
                                     static_cast<int>(audio.channels)) == 1;
    if (!started)
        return fail(fmt::format("Fingerprinter start failed: {}",
                                debug_quoted(start_problem(audio.sample_rate, audio.channels))));
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail("Fingerprinter start failed: \"the snippet is too long\"");
    if (!samples.empty() && chromaprint_feed(context.get(), samples.data(), static_cast<int>(samples.size())) != 1)
        return fail("The fingerprinter refused the samples");
    if (chromaprint_finish(context.get()) != 1)
        return fail("The fingerprinter could not finish");

    std::uint32_t* raw_data = nullptr;
    int raw_size = 0;
    if (chromaprint_get_raw_fingerprint(context.get(), &raw_data, &raw_size) != 1)
        return fail("The fingerprinter gave no fingerprint");
    std::unique_ptr<std::uint32_t, ChromaprintMemory> raw(raw_data);
    char* encoded_data = nullptr;
    int encoded_size = 0;
    if (chromaprint_encode_fingerprint(raw.get(), raw_size, kAlgorithmTest1, &encoded_data, &encoded_size, 0) != 1)
        return fail("The fingerprint could not be compressed");
    std::unique_ptr<char, ChromaprintMemory> encoded(encoded_data);

    Fingerprint fingerprint;
    fingerprint.text = base64_url(std::span(reinterpret_cast<const unsigned char*>(encoded.get()),
                                            static_cast<std::size_t>(std::max(encoded_size, 0))));
    std::uint32_t channels = std::max(audio.channels, 1u);
    std::uint32_t frames = static_cast<std::uint32_t>(audio.samples.size()) / channels;
    fingerprint.duration = std::max(frames / audio.sample_rate, 1u);
    return fingerprint;
}

}  // namespace odb::nowplaying
