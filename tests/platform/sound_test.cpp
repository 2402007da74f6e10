// Sound playback against a private PulseAudio daemon whose null sink's
// monitor the test records.
#include "platform/sound.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "support/pulse_daemon.h"
#include "support/temp_home.h"

namespace odb::platform {
namespace {

using testing::PulseDaemon;

// The frame count follows the daemon's rate, so the tone lasts a quarter second at any rate; a
// rate of 48000 would give 12000 frames.
constexpr int kFrames = PulseDaemon::kRate / 4;  // 0.25 s

// A 440 Hz tone at half scale, written by libsndfile in `format`.
void write_tone(const std::filesystem::path& path, int format) {
    SF_INFO info{};
    info.samplerate = PulseDaemon::kRate;
    info.channels = PulseDaemon::kChannels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Samples are interleaved: frame i of channel c sits at i * channels + c, and every channel
    // carries the same tone.
    std::vector<float> samples(static_cast<std::size_t>(kFrames) * PulseDaemon::kChannels);
    for (int i = 0; i < kFrames; ++i)
        for (int c = 0; c < PulseDaemon::kChannels; ++c)
            samples[static_cast<std::size_t>(i * PulseDaemon::kChannels + c)] =
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / PulseDaemon::kRate));
    // sf_writef_float counts frames, not samples, so kFrames writes kFrames × channels values,
    // which libsndfile converts to the file's encoding.
    sf_writef_float(file, samples.data(), kFrames);
    sf_close(file);
}

// What libsndfile decodes from the file, interleaved.
std::vector<float> decoded(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // A file libsndfile cannot open yields no samples, which makes peak 0 and fails the caller's
    // check.
    if (!file)
        return {};
    std::vector<float> samples, chunk(4096);
    // Reads up to 4096 values at a time until the reader returns 0; of the last read only the
    // first n values are kept.
    for (sf_count_t n; (n = sf_read_float(file, chunk.data(), static_cast<sf_count_t>(chunk.size()))) > 0;)
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + n);
    sf_close(file);
    return samples;
}

// A sum of squares: any nonzero sample makes it positive, so exactly 0.0 means every sample was
// silent.
double energy_of(const std::vector<float>& samples) {
    double energy = 0;
    for (float s : samples)
        energy += double(s) * s;
    return energy;
}

// The largest magnitude: a gap (an underrun on a loaded machine) cannot
// lower it, and the sink's 16-bit samples keep it to 1/32768.
double peak(const std::vector<float>& samples) {
    double p = 0;
    for (float s : samples)
        p = std::max(p, double(std::fabs(s)));
    return p;
}

class SoundTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.started()) << daemon_.log();
        // Points playback at this test's own daemon instead of the user's sound server.
        temp_home_.set_env("PULSE_SERVER", daemon_.server());
        // Recording starts before any playback, so no played sample falls before it.
        recording_ = daemon_.record();
        ASSERT_TRUE(recording_->started()) << daemon_.log();
    }

    // Plays the file while recording the sink; the recorded samples.
    std::vector<float> play_and_record(const std::filesystem::path& path, float volume) {
        // Only samples recorded after this mark belong to this playback; earlier ones come from
        // previous cases of the same test.
        std::size_t mark = recording_->sample_count();
        auto played = play_sound_file(path, volume);
        EXPECT_TRUE(played) << (played ? "" : played.error().message());
        // Half a second more of the monitor: the tail of the sound has
        // passed the sink by then.
        EXPECT_TRUE(recording_->wait_for_more_frames(PulseDaemon::kRate / 2));
        return recording_->samples_from(mark);
    }

    PulseDaemon daemon_;
    std::unique_ptr<PulseDaemon::Recording> recording_;
};

TEST_F(SoundTest, EachFormatIsRecognisedByItsContentAndPlaysAtItsVolume) {
    struct Case {
        const char* format_name;
        int format;
        float volume;
    };
    for (const auto& c : std::vector<Case>{
             {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0f},
             {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.5f},
             {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.25f},
             {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0.75f},
         }) {
        SCOPED_TRACE(c.format_name);
        // No telling extension: the decoder has only the content to go by.
        auto path = temp_home_.work() / (std::string("tone-") + c.format_name + ".sound");
        write_tone(path, c.format);
        // The recorded peak is compared with the decoded peak rather than 0.5, so what a codec
        // does to the tone's amplitude does not count against the volume.
        double source = peak(decoded(path));
        // A lower source peak would mean the file does not hold the half-scale tone.
        ASSERT_GT(source, 0.4);
        double recorded = peak(play_and_record(path, c.volume));
        // The tolerance is 1% of the volume: at 0.25 the recorded-to-source ratio must lie between
        // 0.2475 and 0.2525.
        EXPECT_NEAR(recorded / source, c.volume, 0.01 * c.volume);
    }
}

TEST_F(SoundTest, ZeroAndNonFiniteVolumesPlaySilenceToTheEnd) {
    auto path = temp_home_.work() / "tone.wav";
    write_tone(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (float volume : {0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(volume);
        // The recording keeps running, so samples exist, yet every one must be exactly zero for
        // these volumes.
        auto samples = play_and_record(path, volume);
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(energy_of(samples), 0.0);
    }
}

TEST(SoundGainTest, TheVolumeIsUsedUnclampedUnlessItIsNotFinite) {
    // Finite volumes pass through exactly, including values above 1 and negative ones; only
    // infinity and NaN become 0.
    EXPECT_EQ(sample_gain(1.0f), 1.0f);
    EXPECT_EQ(sample_gain(0.33f), 0.33f);
    EXPECT_EQ(sample_gain(2.5f), 2.5f);
    EXPECT_EQ(sample_gain(-1.0f), -1.0f);
    EXPECT_EQ(sample_gain(std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(sample_gain(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST_F(SoundTest, FilesThatCannotBeOpenedOrDecodedFailWithTheirReason) {
    auto folder = temp_home_.work() / "folder.wav";
    std::filesystem::create_directories(folder);
    auto text = temp_home_.work() / "notes.wav";
    testing::write_file(text, "this is not a sound\n");
    struct Case {
        std::filesystem::path path;
        std::string text;
    };
    // Open failures carry the system's text and errno number, ENOENT being 2 and EISDIR 21 on
    // Linux.
    for (const auto& [path, expected] : std::vector<Case>{
             {temp_home_.work() / "missing.wav", "No such file or directory (os error 2)"},
             {folder, "Is a directory (os error 21)"},
         }) {
        auto played = play_sound_file(path, 1.0f);
        ASSERT_FALSE(played) << path;
        EXPECT_EQ(played.error().message(), expected);
    }
    // A readable file that is no audio fails at decoding, with a fixed prefix before the decoder's
    // own reason.
    auto played = play_sound_file(text, 1.0f);
    ASSERT_FALSE(played);
    EXPECT_THAT(played.error().message(), ::testing::StartsWith("Unrecognised sound file: "));
}

TEST_F(SoundTest, NoSoundServerIsAnError) {
    auto path = temp_home_.work() / "tone.wav";
    write_tone(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A unix: address of a socket that does not exist makes the connection to the sound server
    // fail.
    temp_home_.set_env("PULSE_SERVER", "unix:" + (temp_home_.root() / "no-such-socket").string());
    auto played = play_sound_file(path, 1.0f);
    ASSERT_FALSE(played);
    EXPECT_THAT(played.error().message(), ::testing::StartsWith("No audio output: "));
}

}  // namespace
}  // namespace odb::platform
