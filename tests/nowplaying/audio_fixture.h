#pragma once

// A private sound server with a known set of devices, and a pipe source the
// test feeds, for the audio device and meter tests.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/file_descriptor.h"
#include "support/pulse_daemon.h"
#include "support/temp_home.h"

namespace odb::nowplaying {

// 16-bit mono at 44.1 kHz: 100 ms is 4410 samples, one level's chunk.
inline constexpr int kLineRate = 44100;
inline constexpr std::size_t kBlockSamples = 4410;

// A sine of `amplitude` at 100 Hz (ten whole periods a block), as 16-bit samples.
std::vector<std::int16_t> sine_block(double amplitude);

// The write end of a pipe source's named pipe, held open: while it is open
// the source delivers exactly what is written, and nothing in between.
class PipeFeed {
public:
    explicit PipeFeed(const std::filesystem::path& fifo);
    bool opened() const { return static_cast<bool>(fd_); }
    bool write(const std::vector<std::int16_t>& samples);

private:
    FileDescriptor fd_;
};

// The module lines of the devices below, the pipe source on `fifo`.
std::vector<std::string> audio_test_modules(const std::filesystem::path& fifo);

// Sinks "Twin" twice, "Speakers", "Float Out" (32-bit float) and "Wide Out"
// (32-bit integers); sources "Speakers", "Mic", "mic" (null sources, silent
// in real time) and "Line In" (a pipe source, 16-bit mono).
class AudioDevicesTest : public testing::TempHomeTest {
protected:
    AudioDevicesTest();
    void SetUp() override;

    std::filesystem::path fifo() const { return temp_home_.root() / "line-in.fifo"; }

    testing::PulseDaemon daemon_;
};

}  // namespace odb::nowplaying
