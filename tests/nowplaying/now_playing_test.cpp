// The detection loop and its commands as the router runs them: a private
// sound server whose pipe source the test feeds, a fake AcoustID on
// loopback, and the Home Assistant link on a real broker.
#include "nowplaying/now_playing_loop.h"

#include <filesystem>
#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "audio_fixture.h"
#include "core/log.h"
#include "ha/link_services.h"
#include "nowplaying/commands.h"
#include "support/headless_shell_test.h"
#include "support/http_server.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"
#include "support/wait.h"

namespace odb::nowplaying {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log targets that captured records are filtered by: the detection loop's messages and the
// commands' own messages.
constexpr char kLoopTarget[] = "app_lib::now_playing";
constexpr char kCommandTarget[] = "app_lib";
// The lookup reply every test gets unless it routes another: one result with one recording, titled
// Song, by Band.
constexpr char kMatch[] =
    R"({"status":"ok","results":[{"score":0.9,"recordings":[{"title":"Song","artists":[{"name":"Band"}]}]}]})";

// Counts the entries in /proc/self/task, one for each thread of this process, so a test can check
// that a run's threads have gone by comparing counts before and after.
std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Joins count copies of one sine block; the tests use amplitude 0.0 for quiet and 0.5 for sound
// the loop hears.
std::vector<std::int16_t> blocks(double amplitude, int count) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < count; ++i) {
        auto block = sine_block(amplitude);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    return samples;
}

class NowPlayingTest : public testing::HeadlessShellTest {
protected:
    // fifo() reads temp_home_ from the base class, which is built before any member, so the path
    // exists when daemon_ is made.
    NowPlayingTest() : daemon_(audio_test_modules(fifo()), false) {}
    void SetUp() override {
        ASSERT_TRUE(daemon_.started()) << daemon_.log();
        ASSERT_TRUE(acoustid_.started()) << acoustid_.error();
        // PULSE_SERVER is set before the shell and application are started, so the audio code they
        // run connects to this private server.
        temp_home_.set_env("PULSE_SERVER", daemon_.server());
        acoustid_.route("/v2/lookup", testing::HttpReply::text(kMatch, "application/json"));
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        // The commands send on the same HA channel that start_link gives the link the other end
        // of.
        shared_.ha_commands = ha_.ha_commands;
        shared_.acoustid.endpoint = acoustid_.url("/v2/lookup");
        // Registration comes after shared_ has its channel and endpoint; the full-channel test
        // changes the channel and then registers again into a new registry.
        register_now_playing_commands(registry_, shared_);
    }
    void TearDown() override {
        // Services are stopped, with at most three seconds allowed, before the base tears down the
        // shell they run under.
        app_->services().stop_all(3000ms);
        HeadlessShellTest::TearDown();
    }

    std::filesystem::path fifo() const { return temp_home_.root() / "line-in.fifo"; }
    void write_config(const std::string& now_playing) {
        // For example, write_config("audio_device = \"Line In\"\n") writes the broker section with
        // this broker's port, then [now_playing] followed by that line; the tests rewrite the file
        // between calls and expect each later call to act on what was written last.
        testing::write_file(temp_home_.work() / "config.toml",
                            "[mqtt]\nbroker = \"127.0.0.1\"\nport = " + std::to_string(broker_.port()) +
                                "\n[now_playing]\n" + now_playing);
    }
    std::string call(const std::string& name) {
        // Each command runs with "{}" as its arguments; a success gives the reply text and a
        // failure gives "error: " followed by the message, which is the form the tests compare
        // against.
        auto reply = registry_.find(name)->body(*app_, app::Arguments("{}", name));
        return reply ? *reply : "error: " + reply.error().message();
    }
    NowPlayingState state() { return shared_.now_playing->snapshot(); }
    // Sound until the loop hears it (the pipe source hands on what it read
    // in pieces, so one block may wait there for the next).
    bool feed_until_recording(PipeFeed& feed) {
        // One loud block is written on each poll. A failed write ends the wait early, and the
        // result then rests on the log check alone.
        return testing::wait_until([&] { return !feed.write(blocks(0.5, 1)) || state().status != "Nothing playing"; },
                                   30s) &&
               !state().log.empty() && state().log[0].find("Audio detected") != std::string::npos;
    }
    bool wait_for_status(const std::string& status) {
        return testing::wait_until([&] { return state().status == status; }, 30s);
    }
    bool logged(const std::string& text, std::size_t times = 1) {
        return testing::wait_until([&] {
            auto texts = capture_->texts(kLoopTarget);
            return static_cast<std::size_t>(std::ranges::count(texts, text)) >= times;
        }, 30s);
    }
    // The log lines without their "[HH:MM:SS] " stamps, which are checked here.
    std::vector<std::string> log_texts() {
        std::vector<std::string> texts;
        for (const auto& line : state().log) {
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] .*)"))) << line;
            texts.push_back(line.substr(11));
        }
        return texts;
    }

    // The link on the test's broker, detection set for one-second snippets.
    void start_link() {
        ASSERT_TRUE(broker_.started()) << broker_.log();
        // One-second snippets keep each recording short enough for the 30-second waits.
        write_config("audio_device = \"Line In\"\nacoustid_api_key = \"key\"\nsnippet_duration = 1\n");
        auto config = config::load_config();
        ASSERT_TRUE(config);
        // The link gets the receiving end of ha_channel_ and both ends of status_ as rvalues, so
        // start_link is called at most once in a test.
        ASSERT_TRUE(ha::start_link_services(*app_, ha_, *config,
                                            {std::move(ha_channel_.second), std::move(status_.first),
                                             std::move(status_.second)}));
    }

    testing::PulseDaemon daemon_;
    testing::HttpServer acoustid_;
    testing::MosquittoBroker broker_;
    log::ScopedCapture capture_;
    // The Application built in SetUp is given this runtime.
    Runtime runtime_{2};
    std::unique_ptr<app::Application> app_;
    // The fields are initialised in the order they are declared, so this channel exists before ha_
    // takes its sending end.
    std::pair<Sender<ha::HaCommand>, Receiver<ha::HaCommand>> ha_channel_ = make_channel<ha::HaCommand>(100);
    std::pair<Sender<ha::StatusUpdate>, Receiver<ha::StatusUpdate>> status_ = make_channel<ha::StatusUpdate>(100);
    ha::HaShared ha_{ha_channel_.first};
    NowPlayingShared shared_;
    app::CommandRegistry registry_;
};

TEST_F(NowPlayingTest, SilenceThenSoundThenSilenceReachHomeAssistant) {
    ASSERT_NO_FATAL_FAILURE(start_link());
    testing::MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.subscribe("+/state/now_playing"));

    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    // The count is taken before the start, so the loop's own threads are not included in it.
    auto threads_before = thread_count();
    EXPECT_EQ(call("start_now_playing"), "null");
    // A second start while the first run is active fails with an error rather than starting a
    // second loop.
    EXPECT_EQ(call("start_now_playing"), "error: Now Playing is already running");
    ASSERT_TRUE(logged("Now Playing: Level monitor started, waiting for audio..."));
    ASSERT_TRUE(logged("Now Playing: Level monitor thread started"));
    EXPECT_EQ(state().status, "Nothing playing");
    EXPECT_TRUE(state().active);

    // Quiet levels while silent do nothing; the first sound records.
    ASSERT_TRUE(feed.write(blocks(0.0, 40)));
    ASSERT_TRUE(feed_until_recording(feed));
    ASSERT_TRUE(wait_for_status("Playing"));
    EXPECT_EQ(state().track, "Song");
    EXPECT_EQ(state().artist, "Band");
    auto messages = [&] {
        std::vector<std::string> payloads;
        for (const auto& message : peer.messages())
            if (message.topic.ends_with("/state/now_playing"))
                payloads.push_back(message.payload);
        return payloads;
    };
    ASSERT_TRUE(testing::wait_until([&] { return messages().size() >= 1; }, 30s));
    // The payload lists its keys in alphabetical order and names acoustid as the source.
    EXPECT_EQ(messages()[0], R"({"artist":"Band","source":"acoustid","state":"playing","track":"Song"})");

    // About three seconds of quiet clear the track. The pipe source hands on
    // what it read in pieces, so the test goes on feeding quiet until then.
    ASSERT_TRUE(testing::wait_until([&] {
        // Five quiet blocks go in on each poll until the loop reports sustained silence.
        return !feed.write(blocks(0.0, 5)) ||
               capture_->contains(log::Level::info, kLoopTarget, "Now Playing: Sustained silence detected, clearing track");
    }, 30s));
    ASSERT_TRUE(logged("Now Playing: Sustained silence detected, clearing track"));
    ASSERT_TRUE(testing::wait_until([&] { return messages().size() >= 2; }, 30s));
    // Clearing the track publishes idle, with the artist and the track as JSON nulls.
    EXPECT_EQ(messages()[1], R"({"artist":null,"state":"idle","track":null})");
    EXPECT_EQ(state().status, "Nothing playing");
    EXPECT_FALSE(state().track);
    EXPECT_FALSE(state().artist);
    // Exactly one lookup was made for the whole stretch of sound.
    EXPECT_EQ(acoustid_.request_count("/v2/lookup"), 1u);

    auto texts = log_texts();
    ASSERT_EQ(texts.size(), 4u);
    // The level appears with four decimal places, and the snippet length follows the configured
    // duration of one second.
    EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(Audio detected \(RMS: 0\.\d{4}\), recording 1s snippet\.\.\.)")))
        << texts[0];
    EXPECT_TRUE(std::regex_match(texts[1], std::regex(R"(Recorded 1s snippet \(\d+ samples\))"))) << texts[1];
    EXPECT_EQ(texts[2], "Sending to AcoustID...");
    EXPECT_EQ(texts[3], "AcoustID match: Song by Band");

    // The stop ends the run, its level thread (which hears nothing now) too.
    EXPECT_EQ(call("stop_now_playing"), "null");
    ASSERT_TRUE(wait_for_status("Stopped"));
    EXPECT_FALSE(state().active);
    EXPECT_TRUE(logged("Now Playing: Level monitor thread ended"));
    // Every thread the run started must have ended, including the level thread that was still
    // waiting for audio.
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; }, 30s));
}

// "playing" is retained: a detection that ends while it stands takes it back,
// at a stop and at the ending, before the link says "offline".
TEST_F(NowPlayingTest, HomeAssistantIsToldIdleWhenDetectionStopsAndAtTheEnding) {
    ASSERT_NO_FATAL_FAILURE(start_link());
    testing::MqttPeer peer(broker_.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.subscribe("+/state/now_playing"));
    // The second subscription catches the link's "offline" status, which the payloads filter keeps
    // alongside the now_playing payloads.
    ASSERT_TRUE(peer.subscribe("+/state"));
    auto payloads = [&] {
        std::vector<std::string> texts;
        for (const auto& message : peer.messages())
            if (message.topic.ends_with("/state/now_playing") || message.payload == "offline")
                texts.push_back(message.payload);
        return texts;
    };
    const std::string playing = R"({"artist":"Band","source":"acoustid","state":"playing","track":"Song"})";
    const std::string idle = R"({"artist":null,"state":"idle","track":null})";

    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(call("start_now_playing"), "null");
        // The count grows with each run: one start message for the first run, two for the second.
        ASSERT_TRUE(logged("Now Playing: Level monitor started, waiting for audio...", run + 1));
        ASSERT_TRUE(feed_until_recording(feed));
        ASSERT_TRUE(wait_for_status("Playing"));
        // The second run hears the same track: Home Assistant was told idle, so it is news.
        ASSERT_TRUE(testing::wait_until([&] { return payloads().size() == 2u * run + 1; }, 30s)) << run;
        EXPECT_EQ(payloads().back(), playing);
        // Only the first run is stopped by command; the second run is ended by stop_all below.
        if (run == 0) {
            EXPECT_EQ(call("stop_now_playing"), "null");
            ASSERT_TRUE(wait_for_status("Stopped"));
            ASSERT_TRUE(testing::wait_until([&] { return payloads().size() == 2u; }, 30s));
            EXPECT_EQ(payloads().back(), idle);
            // The state keeps the track the run last heard.
            EXPECT_EQ(state().track, "Song");
        }
    }
    // The ending: the detection stops before the link, which says "offline" last.
    app_->services().stop_all(3000ms);
    ASSERT_TRUE(testing::wait_until([&] { return payloads().size() >= 5u; }, 30s)) << payloads().size();
    // Five payloads in this order show that the detection's idle came before the link's offline.
    EXPECT_THAT(payloads(), ElementsAre(playing, idle, playing, idle, "offline"));
}

TEST_F(NowPlayingTest, BeforeAnyStartTheStateIsEmptyAndAStopDoesNothing) {
    // Before any start, the snapshot is inactive, has no track or artist, and has an empty status
    // and an empty log.
    EXPECT_EQ(call("get_now_playing_state"), R"({"active":false,"track":null,"artist":null,"status":"","log":[]})");
    EXPECT_EQ(call("stop_now_playing"), "null");
    // A stop with nothing running writes no command log record.
    EXPECT_THAT(capture_->texts(kCommandTarget), IsEmpty());
}

TEST_F(NowPlayingTest, ARunWithoutItsSettingsEndsAndALaterStartRunsAgain) {
    // A now_playing section with no settings: the run starts, then ends itself at the device
    // check.
    write_config("");
    EXPECT_EQ(call("start_now_playing"), "null");
    ASSERT_TRUE(wait_for_status("No audio device configured"));
    EXPECT_FALSE(state().active);
    write_config("audio_device = \"Line In\"\n");
    // The ended run no longer counts as running.
    ASSERT_TRUE(testing::wait_until([&] { return call("start_now_playing") == "null"; }, 30s));
    ASSERT_TRUE(wait_for_status("Configure AcoustID API key in Settings"));
    // The loop checks the device first, then the key, and logs one line for each failed check.
    EXPECT_THAT(capture_->texts(kLoopTarget), ElementsAre("Now Playing: No audio device configured",
                                                          "Now Playing: No AcoustID API key configured"));
    // Stopping a run that ended by itself sends nothing but says so, once.
    EXPECT_EQ(call("stop_now_playing"), "null");
    EXPECT_EQ(call("stop_now_playing"), "null");
    auto texts = capture_->texts(kCommandTarget);
    // Of two stops after the run ended by itself, only the first logs that it sent the stop
    // signal.
    EXPECT_EQ(std::ranges::count(texts, "Now Playing stop signal sent"), 1);
    EXPECT_EQ(std::ranges::count(texts, "Now Playing started"), 2);
}

TEST_F(NowPlayingTest, DiscordAppIdsThatAreNotNumbersAreWarnedAboutAndLeftOut) {
    // A sign, a sign with no digits and a value with letters are all refused with a warning, and
    // none of them stops the start.
    for (const char* id : {"abc", "-5", "+", ""}) {
        write_config(fmt::format("discord_app_id = \"{}\"\n", id));
        // The start is retried because the run from the previous id may not yet have ended.
        ASSERT_TRUE(testing::wait_until([&] { return call("start_now_playing") == "null"; }, 30s));
        EXPECT_TRUE(capture_->contains(log::Level::warn, kCommandTarget, fmt::format("Invalid Discord App ID: {}", id)));
    }
}

TEST_F(NowPlayingTest, AConfigThatCannotBeReadFailsTheStartAndLeavesNothing) {
    // The section header is missing its closing bracket, so the TOML cannot be parsed.
    testing::write_file(temp_home_.work() / "config.toml", "[now_playing\n");
    EXPECT_EQ(call("start_now_playing"), "error: Failed to load config: Failed to parse config.toml");
    EXPECT_EQ(call("stop_now_playing"), "null");
    EXPECT_THAT(capture_->texts(kCommandTarget), IsEmpty());
    // detect fails with the same parse message as start.
    EXPECT_EQ(call("detect_now_playing"), "error: Failed to load config: Failed to parse config.toml");
}

TEST_F(NowPlayingTest, DetectNeedsADeviceAndAKey) {
    write_config("acoustid_api_key = \"key\"\n");
    // The device is checked before the key, and both are checked before any recording starts.
    EXPECT_EQ(call("detect_now_playing"), "error: No audio device configured");
    write_config("audio_device = \"Line In\"\n");
    EXPECT_EQ(call("detect_now_playing"), "error: No AcoustID API key configured");
    write_config("audio_device = \"Nowhere\"\nacoustid_api_key = \"key\"\n");
    EXPECT_EQ(call("detect_now_playing"), "error: Recording failed: Audio device 'Nowhere' not found");
    // None of the three failures reached AcoustID.
    EXPECT_EQ(acoustid_.requests().size(), 0u);
}

TEST_F(NowPlayingTest, DetectIdentifiesOnceAndSetsTheTrack) {
    write_config("audio_device = \"Mic\"\nacoustid_api_key = \"key\"\nsnippet_duration = 1\n");
    // A single detection sets the track and the status but leaves the state inactive, since no
    // loop is running.
    EXPECT_EQ(call("detect_now_playing"), R"({"track":"Song","artist":"Band","source":"acoustid"})");
    EXPECT_EQ(state().track, "Song");
    EXPECT_EQ(state().status, "Playing");
    EXPECT_FALSE(state().active);

    // A title without an artist is replied, and leaves the state alone.
    acoustid_.route("/v2/lookup", testing::HttpReply::text(
        R"({"status":"ok","results":[{"recordings":[{"title":"Other"}]}]})", "application/json"));
    // The reply gives the artist as null, and the state still holds the earlier track.
    EXPECT_EQ(call("detect_now_playing"), R"({"track":"Other","artist":null,"source":"acoustid"})");
    EXPECT_EQ(state().track, "Song");
    acoustid_.route("/v2/lookup", testing::HttpReply{401, "", {}, "no", testing::BodyFraming::content_length});
    // The error carries the HTTP status with its reason phrase and the response body.
    EXPECT_EQ(call("detect_now_playing"), "error: AcoustID failed: AcoustID request failed (401 Unauthorized): no");
    // The configured key is the literal text key, so no captured record may contain that text at
    // all.
    for (const auto& record : capture_->records())
        EXPECT_EQ(record.text.find("key"), std::string::npos) << record.text;
}

// An unplugged device ends its level stream, and the run says so.
TEST_F(NowPlayingTest, ADeviceThatGoesAwayEndsTheRunAsAudioMonitorLost) {
    // The device is loaded on its own, so unloading it below removes just this one source.
    int module = daemon_.load_module(testing::PulseDaemon::null_source("gone", "Gone"));
    ASSERT_GE(module, 0) << daemon_.log();
    write_config("audio_device = \"Gone\"\nacoustid_api_key = \"key\"\n");
    auto threads_before = thread_count();
    EXPECT_EQ(call("start_now_playing"), "null");
    ASSERT_TRUE(logged("Now Playing: Level monitor thread started"));
    ASSERT_TRUE(logged("Now Playing: Level monitor started, waiting for audio..."));
    ASSERT_TRUE(daemon_.unload_module(module));
    // Losing the stream ends the run with this status and leaves it inactive.
    ASSERT_TRUE(wait_for_status("Audio monitor lost"));
    EXPECT_FALSE(state().active);
    EXPECT_TRUE(capture_->contains(log::Level::error, kLoopTarget, "Audio meter error: Entity killed"));
    EXPECT_TRUE(capture_->contains(log::Level::info, kLoopTarget, "Now Playing: Level monitor thread ended"));
    EXPECT_TRUE(capture_->contains(log::Level::error, kLoopTarget, "Now Playing: Level monitor disconnected"));
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; }, 30s));
}

// The server gone mid-snippet: a part of a snippet is never identified.
TEST_F(NowPlayingTest, DetectFailsWhenTheSoundServerDiesWhileItRecords) {
    // A ten-second snippet leaves enough time to kill the server while the recording is still in
    // progress.
    write_config("audio_device = \"Mic\"\nacoustid_api_key = \"key\"\nsnippet_duration = 10\n");
    // The call runs on another thread, because it blocks for as long as it records.
    auto reply = std::async(std::launch::async, [&] { return call("detect_now_playing"); });
    ASSERT_TRUE(testing::wait_until([&] { return daemon_.capturing(); }, 30s)) << daemon_.log();
    daemon_.kill();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply.get(), "error: Recording failed: Audio stream lost: Connection terminated");
    EXPECT_TRUE(capture_->contains(log::Level::error, kLoopTarget, "Audio stream error: Connection terminated"));
    // The partial recording was never sent to AcoustID.
    EXPECT_EQ(acoustid_.requests().size(), 0u);
}

// A device that hears nothing leaves the level thread waiting; a stop, a
// new start and the ending each end it all the same.
TEST_F(NowPlayingTest, AnOldRunEndingLateNeverOverwritesTheNewOne) {
    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    write_config("audio_device = \"Line In\"\nacoustid_api_key = \"key\"\n");
    auto threads_before = thread_count();
    EXPECT_EQ(call("start_now_playing"), "null");
    ASSERT_TRUE(logged("Now Playing: Level monitor started, waiting for audio..."));
    EXPECT_EQ(call("stop_now_playing"), "null");
    // The new start is accepted at once, even though the old run logs "Stopped" only afterwards.
    EXPECT_EQ(call("start_now_playing"), "null");
    ASSERT_TRUE(logged("Now Playing: Stopped"));
    ASSERT_TRUE(logged("Now Playing: Level monitor started, waiting for audio...", 2));
    // The old run ending late must not overwrite the state of the new run, which stays active with
    // its waiting status.
    EXPECT_TRUE(state().active);
    EXPECT_EQ(state().status, "Nothing playing");
    EXPECT_EQ(call("start_now_playing"), "error: Now Playing is already running");

    // The ending stops the running loop within its bound.
    app_->services().stop_all(3000ms);
    EXPECT_TRUE(logged("Now Playing: Stopped", 2));
    for (const auto& record : capture_->records())
        EXPECT_FALSE(record.text.starts_with("Service now playing did not stop")) << record.text;
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; }, 30s));
}

// Home Assistant unreachable: the loop waits for room in the link's channel
// without holding the state the interface polls.
TEST_F(NowPlayingTest, AFullHomeAssistantChannelLeavesTheStateReadable) {
    // A capacity of one, already filled, makes the loop's next send wait for room.
    auto [sender, receiver] = make_channel<ha::HaCommand>(1);
    ASSERT_TRUE(sender.send(ha::command::Trigger{"filler"}));
    shared_.ha_commands = make_shared_handle<Sender<ha::HaCommand>>(sender);
    app::CommandRegistry registry;
    register_now_playing_commands(registry, shared_);
    // The commands are registered again so that they use the new channel, and the new registry
    // replaces the fixture's.
    registry_ = std::move(registry);

    PipeFeed feed(fifo());
    ASSERT_TRUE(feed.opened());
    write_config("audio_device = \"Line In\"\nacoustid_api_key = \"key\"\nsnippet_duration = 1\n");
    EXPECT_EQ(call("start_now_playing"), "null");
    ASSERT_TRUE(logged("Now Playing: Level monitor started, waiting for audio..."));
    ASSERT_TRUE(feed_until_recording(feed));
    // One waiting sender shows that the loop is blocked in its send.
    ASSERT_TRUE(testing::wait_until([&] { return receiver.waiting_senders() == 1; }, 30s));
    auto reply = call("get_now_playing_state");
    // The state still answers while the send waits, and it already holds the track.
    EXPECT_TRUE(reply.starts_with(R"({"active":true,"track":"Song","artist":"Band","status":"Playing","log":[)")) << reply;
    // The ending releases the waiting send.
    app_->services().stop_all(3000ms);
    EXPECT_TRUE(logged("Now Playing: Stopped"));
}

}  // namespace
}  // namespace odb::nowplaying
