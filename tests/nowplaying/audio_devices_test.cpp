// Audio devices, level streams and snippets against a private sound server.
#include "nowplaying/audio_devices.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <cstring>
#include <future>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "core/file_descriptor.h"
#include "core/log.h"
#include "platform/audio_capture.h"
#include "support/wait.h"

namespace odb::nowplaying {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log target of the audio lines.
constexpr char kTarget[] = "app_lib::now_playing";

TEST(SampleConversion, FollowsTheFormatsTable) {
    const std::int16_t i16[] = {-32768, 32767, 0};
    // Signed 16-bit divides by 32767: 32767 becomes exactly 1, and −32768 lands slightly below −1.
    EXPECT_THAT(to_f32(std::span<const std::int16_t>(i16)), ElementsAre(-32768.0f / 32767.0f, 1.0f, 0.0f));
    EXPECT_NEAR(to_f32(std::span<const std::int16_t>(i16))[0], -1.0000305f, 1e-7f);
    const std::uint16_t u16[] = {0, 65535, 32768};
    auto converted = to_f32(std::span<const std::uint16_t>(u16));
    // The ends of unsigned 16-bit map to exactly −1 and 1; the middle value 32768 lands just above
    // 0, about 0.0000153.
    EXPECT_EQ(converted[0], -1.0f);
    EXPECT_EQ(converted[1], 1.0f);
    EXPECT_NEAR(converted[2], 0.0000153f, 1e-6f);
    const float f32[] = {-0.5f, 2.0f};
    // Floats pass through unchanged, out-of-range values included.
    EXPECT_THAT(to_f32(std::span<const float>(f32)), ElementsAre(-0.5f, 2.0f));
}

TEST(LevelChunks, AreATenthOfASecondAndNeverEmpty) {
    struct Case {
        std::uint32_t rate, channels;
        std::size_t chunk;
    };
    // Chunk = rate × channels / 10, at least 1: 48000 × 2 / 10 = 9600; 9 / 10 = 0 and 0 × 2 = 0
    // both become 1; the largest case, 4e9 × 255 / 10 = 102e9, needs more than 32 bits.
    for (const auto& c : {Case{48000, 2, 9600}, Case{44100, 1, 4410}, Case{22050, 1, 2205}, Case{9, 1, 1},
                          Case{0, 2, 1}, Case{4'000'000'000u, 255, 102'000'000'000ull}})
        EXPECT_EQ(level_chunk_size(c.rate, c.channels), c.chunk) << c.rate << "x" << c.channels;
}

TEST(LevelChunks, OneLevelOverEverythingBufferedOnceAChunkIsFull) {
    // A chunk of 4 samples.
    LevelChunker chunker(4);
    const float three[] = {0.5f, 0.5f, 0.5f};
    // Three buffered, fewer than the chunk: no level yet.
    EXPECT_EQ(chunker.feed(three), std::nullopt);
    // 3 + 3 samples: past the chunk, every buffered sample counts.
    const float more[] = {0.5f, -0.5f, 0.5f};
    // Six buffered reach the chunk; the RMS is taken over all six values of ±0.5, giving 0.5.
    EXPECT_EQ(chunker.feed(more), 0.5f);
    const float zeros[] = {0, 0, 0, 0};
    EXPECT_EQ(chunker.feed(zeros), 0.0f);  // the buffer was emptied: only these count

    // Too few samples a second for a tenth of one: each level still has samples.
    LevelChunker tiny(level_chunk_size(5, 1));
    // An empty feed gives no level, even with a chunk of 1 (5 × 1 / 10 = 0, raised to 1).
    EXPECT_EQ(tiny.feed({}), std::nullopt);
    const float one[] = {0.25f};
    auto level = tiny.feed(one);
    ASSERT_TRUE(level);
    EXPECT_FALSE(std::isnan(*level));
    // The RMS of the single sample 0.25 is 0.25, with no division by zero producing NaN.
    EXPECT_EQ(*level, 0.25f);
}

TEST_F(AudioDevicesTest, OutputsFirstThenInputsNotListedYetInTheServersOrder) {
    // Two outputs of one name stay two; the input "Speakers" and the second
    // "Monitor of Twin" are already listed; names differing in case differ.
    EXPECT_THAT(list_audio_devices(),
                ElementsAre("Twin", "Twin", "Speakers", "Float Out", "Wide Out", "Monitor of Twin",
                            "Monitor of Speakers", "Monitor of Float Out", "Monitor of Wide Out", "Mic", "mic",
                            "Line In"));
}

TEST_F(AudioDevicesTest, ANameFindsAnInputFirstAndAnOutputsMonitorElse) {
    struct Case {
        std::string name;
        std::string capture_source;
    };
    // "Speakers" is both an output and an input, and the input wins; "Twin" names two outputs and
    // resolves to twin_a's monitor; "mic" and "Mic" resolve to different inputs.
    for (const auto& c : {Case{"Speakers", "speakers_in"}, Case{"Twin", "twin_a.monitor"},
                          Case{"Monitor of Twin", "twin_a.monitor"}, Case{"mic", "mic_lower"}}) {
        auto device = find_audio_device(c.name);
        ASSERT_TRUE(device) << c.name;
        EXPECT_EQ(device->capture_source, c.capture_source) << c.name;
    }
    // Names must match exactly: no case folding and no trimming, and the empty name matches
    // nothing.
    for (const char* name : {"MIC", "Speakers ", ""}) {
        auto missing = find_audio_device(name);
        ASSERT_FALSE(missing) << name;
        EXPECT_EQ(missing.error().message(), fmt::format("Audio device '{}' not found", name));
    }
}

TEST(AudioDevicesWithoutDevices, AnEmptyServerOrNoServerListsNothing) {
    testing::TempHome home;
    {
        // A server with no devices; the false argument is passed as shown.
        testing::PulseDaemon empty({}, false);
        ASSERT_TRUE(empty.started()) << empty.log();
        home.set_env("PULSE_SERVER", empty.server());
        EXPECT_THAT(list_audio_devices(), IsEmpty());
    }
    // Nothing answers there, and no server is started for the asking.
    home.set_env("PULSE_SERVER", "unix:" + (home.root() / "no-server").string());
    EXPECT_THAT(list_audio_devices(), IsEmpty());
    EXPECT_EQ(find_audio_device("Mic").error().message(), "Audio device 'Mic' not found");
    // No runtime pulse directory appears, so the lookup did not start a server of its own.
    EXPECT_FALSE(std::filesystem::exists(home.runtime_dir() / "pulse"));
}

TEST_F(AudioDevicesTest, FormatsOutsideTheTableAreRefusedByName) {
    log::ScopedCapture capture;
    // Wide Out uses I32, which the conversion table lacks.
    auto stream = start_level_stream("Wide Out");
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), "Unsupported sample format: I32");
    auto snippet = record_snippet("Wide Out", 1);
    ASSERT_FALSE(snippet);
    EXPECT_EQ(snippet.error().message(), "Unsupported sample format: I32");
    // Only the recording logs its start line, before the format is refused; the level stream logs
    // nothing.
    EXPECT_THAT(capture->texts(kTarget), ElementsAre("Recording 1s from 'Wide Out' (48000Hz, 2ch, I32)"));
    EXPECT_EQ(start_level_stream("Nowhere").error().message(), "Audio device 'Nowhere' not found");
}

TEST_F(AudioDevicesTest, ASnippetLastsAboutItsSeconds) {
    log::ScopedCapture capture;
    auto snippet = record_snippet("Mic", 1);
    // full_text, so a failure shows its whole cause chain.
    ASSERT_TRUE(snippet) << snippet.error().full_text();
    EXPECT_EQ(snippet->sample_rate, 44100u);
    EXPECT_EQ(snippet->channels, 2u);
    // The server's clock paces a null source: about one second arrives, give
    // or take the start and the last fragments.
    const double expected = 44100.0 * 2;
    EXPECT_GT(double(snippet->samples.size()), expected * 0.5);
    EXPECT_LT(double(snippet->samples.size()), expected * 1.5);
    // Stereo samples come in whole frames, so the count is even.
    EXPECT_EQ(snippet->samples.size() % 2, 0u);
    // A null source records silence.
    EXPECT_THAT(snippet->samples, ::testing::Each(0.0f));
    EXPECT_THAT(capture->texts(kTarget),
                ElementsAre("Recording 1s from 'Mic' (44100Hz, 2ch, I16)",
                            fmt::format("Recorded {} samples", snippet->samples.size())));

    capture->clear();
    // Zero seconds still succeeds and logs its start line with the F32 format.
    auto none = record_snippet("Float Out", 0);
    ASSERT_TRUE(none) << none.error().full_text();
    EXPECT_EQ(none->sample_rate, 48000u);
    EXPECT_EQ(capture->texts(kTarget).front(), "Recording 0s from 'Float Out' (48000Hz, 2ch, F32)");
}

TEST_F(AudioDevicesTest, AStopEndsALongRecordingWithWhatItHas) {
    log::ScopedCapture capture;
    std::stop_source stop;
    // Asks for 600 s on another thread so this one can stop it.
    auto recording = std::async(std::launch::async, [&] { return record_snippet("Mic", 600, stop.get_token()); });
    // Waits until the recording has started, so the stop arrives in the middle of it.
    ASSERT_TRUE(testing::wait_until([&] { return capture->contains(log::Level::info, kTarget,
                                                                   "Recording 600s from 'Mic' (44100Hz, 2ch, I16)"); }));
    stop.request_stop();
    // Bounded at 20 s, so an ignored stop fails the test instead of hanging it.
    ASSERT_EQ(recording.wait_for(20s), std::future_status::ready);
    // A stopped recording is a success holding what it had.
    EXPECT_TRUE(recording.get());
}

TEST_F(AudioDevicesTest, EachBlockOfATenthOfASecondGivesItsOwnLevel) {
    // Audio written to the fixture's pipe becomes the Line In input.
    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    auto monitor = start_level_stream("Line In");
    ASSERT_TRUE(monitor) << monitor.error().full_text();
    for (double amplitude : {0.5, 0.1, 0.0, 0.8, 0.25}) {
        ASSERT_TRUE(feed.write(sine_block(amplitude)));
        // Each block yields exactly one level; waits up to 20 s for it.
        auto level = monitor->levels().receive_for(20s);
        ASSERT_TRUE(level) << amplitude;
        // The RMS of a sine is its amplitude over the square root of two.
        EXPECT_NEAR(*level, amplitude / std::numbers::sqrt2, 1e-3) << amplitude;
    }
}

TEST_F(AudioDevicesTest, ASnippetOfASineHasItsLevel) {
    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    std::atomic<bool> done = false;
    // Fed a block at a time, faster than real time, until the recording ends.
    std::jthread feeder([&] {
        // Stops when told, or as soon as a write fails.
        while (!done && feed.write(sine_block(0.6)))
            std::this_thread::sleep_for(20ms);
    });
    auto snippet = record_snippet("Line In", 1);
    // Ends the feeder at once; its thread is joined when it leaves scope.
    done = true;
    ASSERT_TRUE(snippet) << snippet.error().full_text();
    EXPECT_EQ(snippet->channels, 1u);
    // More than one block arrived.
    ASSERT_GT(snippet->samples.size(), kBlockSamples);
    double sum = 0;
    for (float x : snippet->samples)
        sum += double(x) * x;
    // RMS over the whole snippet: 0.6 / √2 ≈ 0.424, within 0.01.
    EXPECT_NEAR(std::sqrt(sum / double(snippet->samples.size())), 0.6 / std::numbers::sqrt2, 0.01);
}

TEST_F(AudioDevicesTest, ADeviceThatGoesAwayFailsItsStreamInsteadOfMoving) {
    log::ScopedCapture capture;
    // A null sink loaded for this test only, so it can be unloaded while it is captured.
    int module = daemon_.load_module(testing::PulseDaemon::null_sink("gone", "Gone"));
    ASSERT_GE(module, 0) << daemon_.log();
    auto monitor = start_level_stream("Gone");
    ASSERT_TRUE(monitor) << monitor.error().full_text();
    ASSERT_TRUE(monitor->levels().receive_for(20s));  // it captures
    // Unloading removes the device from under the running stream.
    ASSERT_TRUE(daemon_.unload_module(module));
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& text : capture->texts(kTarget))
            if (text.starts_with("Audio meter error: "))
                return true;
        return false;
    }));
    // Exactly one error line, and no other line, such as a move to another device.
    EXPECT_THAT(capture->texts(kTarget), ElementsAre("Audio meter error: Entity killed"));
    // The stream is over, so its levels end too.
    EXPECT_TRUE(testing::wait_until([&] {
        // Drains levels still queued so that the finished state can show.
        while (monitor->levels().try_receive()) {
        }
        return monitor->levels().is_finished();
    }));
}

// Takes every connection and never says a word, as a hung sound server does.
class SilentServer {
public:
    explicit SilentServer(const std::filesystem::path& path) {
        // Unix stream socket at the given path; started_ is set only if both bind and listen
        // succeed.
        listener_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is cut to fit sun_path, leaving the last byte zero.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        started_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   ::listen(listener_.get(), 16) == 0;
        if (started_)
            thread_ = std::jthread([this](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    pollfd wait{listener_.get(), POLLIN, 0};
                    if (::poll(&wait, 1, 50) > 0)
                        clients_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                }
            });
    }
    bool started() const { return started_; }

private:
    bool started_ = false;
    FileDescriptor listener_;
    std::vector<FileDescriptor> clients_;  // the accepting thread's alone
    // Declared last so it is destroyed first: the jthread stops and joins before clients_ and
    // listener_ are closed.
    std::jthread thread_;
};

TEST(AudioDevicesWithoutDevices, AServerThatNeverAnswersListsNothingAndIsToldOncePerHang) {
    testing::TempHome home;
    log::ScopedCapture capture;
    SilentServer silent(home.root() / "silent");
    ASSERT_TRUE(silent.started());
    const std::string hung = "unix:" + (home.root() / "silent").string();
    const std::string told = "The sound server does not answer: no audio device can be listed until it does";
    // Counts how often the hang warning appears in the capture.
    auto times_told = [&] { return std::ranges::count(capture->texts(kTarget), told); };

    home.set_env("PULSE_SERVER", hung);
    // A hang is told apart from a missing server by its kind, not its text.
    auto listed = platform::audio::list_devices(platform::audio::Direction::input);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::no_answer) << listed.error().message();
    EXPECT_TRUE(platform::audio::is_no_answer(listed.error()));
    // A plain error with the same message is not a hang: is_no_answer goes by kind alone.
    EXPECT_FALSE(platform::audio::is_no_answer(Error(listed.error().message())));
    // The high-level list turns the hang into an empty list; together with the find below it logs
    // the warning only once.
    EXPECT_THAT(list_audio_devices(), IsEmpty());
    EXPECT_EQ(find_audio_device("Mic").error().message(), "Audio device 'Mic' not found");
    EXPECT_EQ(times_told(), 1);
    EXPECT_TRUE(capture->contains(log::Level::warn, kTarget, told));

    // A server that answers ends the hang; the next hang is told again.
    {
        testing::PulseDaemon empty({}, false);
        ASSERT_TRUE(empty.started()) << empty.log();
        home.set_env("PULSE_SERVER", empty.server());
        // A server that answers ends the hang, so the next hang is warned about again.
        EXPECT_THAT(list_audio_devices(), IsEmpty());
    }
    home.set_env("PULSE_SERVER", hung);
    EXPECT_THAT(list_audio_devices(), IsEmpty());
    EXPECT_EQ(times_told(), 2);
}

}  // namespace
}  // namespace odb::nowplaying
