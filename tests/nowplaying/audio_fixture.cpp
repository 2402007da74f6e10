#include "audio_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numbers>

namespace odb::nowplaying {
using testing::PulseDaemon;

std::vector<std::string> audio_test_modules(const std::filesystem::path& fifo) {
    const PulseDaemon::Format float_format{"float32le", 48000, 2};
    const PulseDaemon::Format wide_format{"s32le", 48000, 2};
    const PulseDaemon::Format line_format{"s16le", kLineRate, 1};
    return {
        PulseDaemon::null_sink("twin_a", "Twin"),
        PulseDaemon::null_sink("twin_b", "Twin"),
        PulseDaemon::null_sink("speakers", "Speakers"),
        PulseDaemon::null_sink("float_out", "Float Out", float_format),
        PulseDaemon::null_sink("wide_out", "Wide Out", wide_format),
        PulseDaemon::null_source("speakers_in", "Speakers"),
        PulseDaemon::null_source("mic", "Mic"),
        PulseDaemon::null_source("mic_lower", "mic"),
        PulseDaemon::pipe_source("line_in", "Line In", fifo, line_format),
    };
}

std::vector<std::int16_t> sine_block(double amplitude) {
    std::vector<std::int16_t> samples(kBlockSamples);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * 100 * double(i) / kLineRate)));
    return samples;
}

PipeFeed::PipeFeed(const std::filesystem::path& fifo) : fd_(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)) {}

bool PipeFeed::write(const std::vector<std::int16_t>& samples) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    while (left > 0) {
        auto written = ::write(fd_.get(), bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

AudioDevicesTest::AudioDevicesTest() : daemon_(audio_test_modules(temp_home_.root() / "line-in.fifo"), false) {}

void AudioDevicesTest::SetUp() {
    ASSERT_TRUE(daemon_.started()) << daemon_.log();
    temp_home_.set_env("PULSE_SERVER", daemon_.server());
}

}  // namespace odb::nowplaying
