/*
 * Checks play_notification_sound against a private PulseAudio daemon, whose address is put in
 * PULSE_SERVER. It covers which requests only log, which reach the sound thread, how failures
 * inside that thread are reported, and that two sounds at once are mixed by the sink. Every check
 * reads the lines logged under kTarget through the fixture's capture. Playback runs on its own
 * thread, so wait_for_completions polls those lines for a final success or error line before
 * anything is compared. Tone files are written with libsndfile at the daemon's own rate, and peak
 * measures what the daemon recorded.
 */
#include "ha/notification_sound.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "core/log.h"
#include "support/pulse_daemon.h"
#include "support/temp_home.h"

namespace odb::ha {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;
using ::testing::ElementsAre;

// Log target whose lines all checks compare; lines of other targets are ignored unless a check
// reads the records directly.
constexpr char kTarget[] = "app_lib::notifications";

// A tone, or with `constant` a steady level (whose overlaps add up whatever their phase).
void write_tone(const std::filesystem::path& path, float amplitude, double seconds, bool constant = false) {
    // Mono float WAV at PulseDaemon::kRate, so the frames written and the frames recorded share
    // one rate when levels are compared.
    SF_INFO info{};
    info.samplerate = PulseDaemon::kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT_NE returns from this void helper when the file cannot be opened, so a null handle is
    // never written to or closed.
    ASSERT_NE(file, nullptr);
    // Frame count is seconds times the rate, truncated toward zero; for example 0.1 s gives a
    // tenth of kRate frames.
    std::vector<float> samples(static_cast<std::size_t>(seconds * PulseDaemon::kRate));
    // Each sample is either the amplitude itself, when constant, or a 440 Hz sine scaled by it, so
    // a sine's peak is the amplitude.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = constant ? amplitude
                              : amplitude * static_cast<float>(
                                                std::sin(2 * std::numbers::pi * 440 * double(i) / PulseDaemon::kRate));
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// Largest absolute sample value; an empty recording gives 0.
double peak(const std::vector<float>& samples) {
    double p = 0;
    for (float s : samples)
        p = std::max(p, double(std::fabs(s)));
    return p;
}

class NotificationSoundTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        // Every test needs the daemon; when it failed to start, its own log is printed with the
        // failure.
        ASSERT_TRUE(daemon_.started()) << daemon_.log();
        // Set through temp_home_, so the code under test finds this daemon rather than any sound
        // server of the machine.
        temp_home_.set_env("PULSE_SERVER", daemon_.server());
    }
    // True once at least `count` playbacks have ended either way, false when 30 s pass first;
    // counting both outcomes lets one wait serve successes and failures alike.
    bool wait_for_completions(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        auto done = [&] {
            std::size_t n = 0;
            for (const auto& text : capture_->texts(kTarget))
                n += text == "Sound playback completed successfully" || text.starts_with("Error playing sound");
            return n;
        };
        while (done() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Counted once more after the loop, so a completion that lands right at the deadline still
        // counts.
        return done() >= count;
    }

    PulseDaemon daemon_;
    log::ScopedCapture capture_;
};

TEST_F(NotificationSoundTest, WhatIsPlayedAndWhatIsOnlyLogged) {
    auto tone = (temp_home_.work() / "bell.wav").string();
    write_tone(tone, 0.5f, 0.1);
    // One request: the path given, the volume and mute flag passed, and the exact lines it must
    // log.
    struct Case {
        std::optional<std::string> path;
        float volume;
        bool muted;
        std::vector<std::string> lines;
    };
    // Each case stops before any sound thread: muted, no path, a missing file, and an empty path
    // that is still looked up as a file and not found.
    for (const auto& c : std::vector<Case>{
             {tone, 0.75f, true, {"Notification requested: T - M (volume: 0.75, muted: true)",
                                  "Audio is muted, skipping sound playback"}},
             {std::nullopt, 1.0f, false, {"Notification requested: T - M (volume: 1, muted: false)",
                                          "No sound file provided for notification"}},
             {"/no/such.wav", 1.0f, false, {"Notification requested: T - M (volume: 1, muted: false)",
                                            "Attempting to play sound: /no/such.wav (volume: 1)",
                                            "Failed to play notification sound: Sound file not found: /no/such.wav"}},
             {"", 0.5f, false, {"Notification requested: T - M (volume: 0.5, muted: false)",
                                "Attempting to play sound:  (volume: 0.5)",
                                "Failed to play notification sound: Sound file not found: "}},
         }) {
        // Cleared per case, so each expected list is compared with that call's lines only and no
        // line may follow them.
        capture_->clear();
        play_notification_sound("T", "M", c.path, c.volume, c.muted);
        // Exact comparison: for these requests the call logs synchronously and nothing arrives
        // later.
        EXPECT_EQ(capture_->texts(kTarget), c.lines);
    }
    // After the loop only the last case, the empty path, is captured; its failure line must carry
    // error level, not just the text.
    EXPECT_TRUE(capture_->contains(log::Level::error, kTarget,
                                   "Failed to play notification sound: Sound file not found: "));

    capture_->clear();
    // A real file at volume 0 goes the whole way through the sound thread and ends in the success
    // line.
    play_notification_sound("T", "M", tone, 0.0f, false);
    ASSERT_TRUE(wait_for_completions(1));
    // The caller's "initiated" and the thread's "started" race each other;
    // every other line has its place.
    auto lines = capture_->texts(kTarget);
    // That one line is taken out by value, since its place against the thread's lines varies from
    // run to run.
    auto initiated = std::find(lines.begin(), lines.end(), "Sound playback initiated successfully");
    ASSERT_NE(initiated, lines.end());
    lines.erase(initiated);
    // The five remaining lines must come in exactly this order, the thread's start between the
    // file check and the completion.
    EXPECT_THAT(lines, ElementsAre("Notification requested: T - M (volume: 0, muted: false)",
                                   "Attempting to play sound: " + tone + " (volume: 0)",
                                   "Sound file exists at path: " + tone, "Sound playback thread started for: " + tone,
                                   "Sound playback completed successfully"));
}

// A directory and a text file named .mp3 both fail only inside the sound thread, and each still
// ends in an "Error playing sound" line, which wait_for_completions counts.
TEST_F(NotificationSoundTest, AFileThatIsNoSoundFailsOnItsThread) {
    auto folder = temp_home_.work() / "sounds";
    std::filesystem::create_directories(folder);
    auto text = temp_home_.work() / "notes.mp3";
    testing::write_file(text, "not a sound");
    play_notification_sound("T", "M", folder.string(), 1.0f, false);
    play_notification_sound("T", "M", text.string(), 1.0f, false);
    ASSERT_TRUE(wait_for_completions(2));
    // The directory's failure carries the operating system's text and number.
    EXPECT_TRUE(capture_->contains(log::Level::error, kTarget,
                                   "Error playing sound in thread: Is a directory (os error 21)"));
    bool unrecognised = false;
    // All records are searched, and only the start of the message is fixed, since its tail after
    // the path is not checked.
    for (const auto& record : capture_->records())
        unrecognised |= record.text.starts_with("Error playing sound in thread: Unrecognised sound file: ");
    EXPECT_TRUE(unrecognised);
}

TEST_F(NotificationSoundTest, TwoSoundsAtOnceOverlap) {
    auto tone = (temp_home_.work() / "tone.wav").string();
    // A constant 0.25 for 0.5 s: two overlapping copies sum to 0.5 at any offset, while sines
    // could partly cancel.
    write_tone(tone, 0.25f, 0.5, true);
    // Recording starts before either play, so both sounds fall inside it.
    auto recording = daemon_.record();
    ASSERT_TRUE(recording->started());
    play_notification_sound("A", "1", tone, 1.0f, false);
    // The second request follows at once, while the first sound is still playing.
    play_notification_sound("B", "2", tone, 1.0f, false);
    ASSERT_TRUE(wait_for_completions(2));
    // Waits for half a second's worth of further frames, the length of one tone; a peak near 0.25
    // would mean the sounds never overlapped.
    ASSERT_TRUE(recording->wait_for_more_frames(PulseDaemon::kRate / 2));
    // Each alone holds 0.25; while both play the sink mixes their sum.
    EXPECT_NEAR(peak(recording->stop()), 0.5, 0.01);
}

}  // namespace
}  // namespace odb::ha
