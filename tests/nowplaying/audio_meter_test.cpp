// The audio level meter: its runner, its restarts and stops, and its
// commands as the router runs them, against a private sound server.
#include "nowplaying/audio_meter.h"

#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "audio_fixture.h"
#include "core/log.h"
#include "nowplaying/commands.h"
#include "support/headless_shell_test.h"
#include "support/wait.h"

namespace odb::nowplaying {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr char kTarget[] = "app_lib";

class Levels {
public:
    LevelSink sink() {
        return [this](float level) {
            std::lock_guard lock(mutex_);
            levels_.push_back(level);
        };
    }
    std::vector<float> taken() {
        std::lock_guard lock(mutex_);
        return levels_;
    }

private:
    std::mutex mutex_;
    std::vector<float> levels_;
};

class AudioMeterTest : public AudioDevicesTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AudioDevicesTest::SetUp());
        runner_ = std::jthread([this](std::stop_token stop) { meters_.serve(stop, levels_.sink()); });
    }
    std::size_t count(const std::string& text) {
        auto texts = capture_->texts(kTarget);
        return static_cast<std::size_t>(std::ranges::count(texts, text));
    }
    bool logged(const std::string& text, std::size_t times = 1) {
        return testing::wait_until([&] { return count(text) >= times; });
    }

    log::ScopedCapture capture_;
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
    AudioMeters meters_{flag_};
    Levels levels_;
    std::jthread runner_;
};

TEST_F(AudioMeterTest, ASilentDeviceSendsLevelsOfZeroUntilStopped) {
    meters_.start("Mic");
    EXPECT_FALSE(flag_->load());
    ASSERT_TRUE(logged("Audio meter started for 'Mic'"));
    ASSERT_TRUE(testing::wait_until([&] { return levels_.taken().size() >= 3; }));
    meters_.stop();
    EXPECT_TRUE(flag_->load());
    // A meter tests its flag at least every 200 ms; the limit only bounds a failing run.
    ASSERT_TRUE(logged("Audio meter stopped"));
    EXPECT_THAT(levels_.taken(), ::testing::Each(0.0f));
    EXPECT_THAT(capture_->texts(kTarget), ElementsAre("Audio meter started for 'Mic'", "Audio meter stopped"));
}

TEST_F(AudioMeterTest, LevelsFollowWhatTheDeviceHears) {
    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    meters_.start("Line In");
    ASSERT_TRUE(logged("Audio meter started for 'Line In'"));
    for (double amplitude : {0.5, 0.0, 0.25}) {
        auto before = levels_.taken().size();
        ASSERT_TRUE(feed.write(sine_block(amplitude)));
        ASSERT_TRUE(testing::wait_until([&] { return levels_.taken().size() > before; }));
        EXPECT_NEAR(levels_.taken().back(), amplitude / std::numbers::sqrt2, 1e-3);
    }
    meters_.stop();
    ASSERT_TRUE(logged("Audio meter stopped"));
}

TEST_F(AudioMeterTest, ARestartEndsTheRunningMeterEvenWhenItHearsNothing) {
    // A pipe source with a writer and no data delivers nothing: its meter
    // sits in 200 ms waits, long enough to miss a 100 ms raise of the flag.
    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    meters_.start("Line In");
    ASSERT_TRUE(logged("Audio meter started for 'Line In'"));
    meters_.start("Mic");
    ASSERT_TRUE(logged("Audio meter started for 'Mic'"));
    meters_.start("Line In");
    ASSERT_TRUE(logged("Audio meter started for 'Line In'", 2));
    meters_.stop();
    ASSERT_TRUE(logged("Audio meter stopped", 3));
    EXPECT_THAT(capture_->texts(kTarget),
                ElementsAre("Audio meter started for 'Line In'", "Audio meter stopped", "Audio meter started for 'Mic'",
                            "Audio meter stopped", "Audio meter started for 'Line In'", "Audio meter stopped"));
}

TEST_F(AudioMeterTest, AStopBeforeTheMeterRunsLeavesNothingRunning) {
    // Without a runner the request waits; the stop makes sure it never runs.
    runner_.request_stop();
    runner_.join();
    meters_.start("Mic");
    meters_.stop();
    runner_ = std::jthread([this](std::stop_token stop) { meters_.serve(stop, levels_.sink()); });
    meters_.start("Nowhere");
    ASSERT_TRUE(logged("Failed to start audio meter: Audio device 'Nowhere' not found"));
    EXPECT_THAT(capture_->texts(kTarget), ElementsAre("Failed to start audio meter: Audio device 'Nowhere' not found"));
    EXPECT_TRUE(levels_.taken().empty());
}

// The commands from the registry, with an in-process headless shell and the
// program's services, as the router and the ending run them.
class AudioMeterCommandsTest : public testing::HeadlessShellTest {
protected:
    AudioMeterCommandsTest() : daemon_(audio_test_modules(temp_home_.root() / "line-in.fifo"), false) {}
    void SetUp() override {
        ASSERT_TRUE(daemon_.started()) << daemon_.log();
        temp_home_.set_env("PULSE_SERVER", daemon_.server());
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        register_now_playing_commands(registry_, shared_);
    }
    std::string call(const std::string& name, const std::string& arguments = "{}") {
        const auto* command = registry_.find(name);
        if (!command)
            return "unknown";
        auto reply = command->body(*app_, app::Arguments(arguments, name));
        return reply ? *reply : "error: " + reply.error().message();
    }

    testing::PulseDaemon daemon_;
    log::ScopedCapture capture_;
    Runtime runtime_{2};
    std::unique_ptr<app::Application> app_;
    NowPlayingShared shared_;
    app::CommandRegistry registry_;
};

TEST_F(AudioMeterCommandsTest, DevicesAndTheMeterThroughTheirCommandsUntilTheEnding) {
    EXPECT_EQ(call("get_audio_devices"),
              R"(["Twin","Twin","Speakers","Float Out","Wide Out","Monitor of Twin","Monitor of Speakers",)"
              R"("Monitor of Float Out","Monitor of Wide Out","Mic","mic","Line In"])");
    EXPECT_EQ(call("stop_audio_meter"), "null");
    EXPECT_TRUE(shared_.audio_meter_stop->load());
    EXPECT_TRUE(call("start_audio_meter").starts_with("error: invalid args `deviceName` for command `start_audio_meter`"));
    EXPECT_TRUE(shared_.audio_meter_stop->load());  // nothing started
    EXPECT_EQ(call("start_audio_meter", R"({"deviceName":"Mic"})"), "null");
    EXPECT_FALSE(shared_.audio_meter_stop->load());
    ASSERT_TRUE(testing::wait_until(
        [&] { return capture_->contains(log::Level::info, kTarget, "Audio meter started for 'Mic'"); }));
    EXPECT_THAT(app_->services().names(), ElementsAre("audio meter"));

    // The ending stops and joins the meter with the other services.
    app_->services().stop_all(3000ms);
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Audio meter stopped"));
    EXPECT_FALSE(capture_->contains(log::Level::warn, kTarget, "Service audio meter did not stop within 3000 ms"));
}

TEST_F(AudioMeterCommandsTest, NoMeterStartsOnceTheEndingHasBegun) {
    app_->services().stop_all(3000ms);
    EXPECT_EQ(call("start_audio_meter", R"({"deviceName":"Mic"})"), "null");
    EXPECT_THAT(capture_->texts(kTarget), ElementsAre("Failed to start audio meter: the program is shutting down"));
}

}  // namespace
}  // namespace odb::nowplaying
