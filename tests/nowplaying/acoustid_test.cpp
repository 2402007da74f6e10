// Chromaprint fingerprints (checked against fpcalc) and the AcoustID lookup
// against a fake service on loopback.
#include "nowplaying/acoustid.h"

#include <cmath>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "nowplaying/fingerprint.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace odb::nowplaying {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Log target of every AcoustID line, read back through the capture.
constexpr char kTarget[] = "app_lib::now_playing";
// The key holds '&', a space and '+', so it must be form-encoded and shows in the query as
// k%26y+secret%2B1; the key is also checked never to appear in a log record.
constexpr char kKey[] = "k&y secret+1";

// Six seconds of stereo at 44.1 kHz: two tones and some noise, the same every run.
RecordedAudio sample_audio() {
    // Channels interleave: each left sample is pushed before its right one.
    RecordedAudio audio{{}, 44100, 2};
    // Seed 7 makes the noise, and with it fpcalc's fingerprint, the same every run.
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> spread(-0.08f, 0.08f);
    for (int i = 0; i < 44100 * 6; ++i) {
        // Left is a 0.25 tone plus noise in ±0.08; right is a second pure tone, so the channels
        // differ.
        audio.samples.push_back(0.25f * std::sin(float(i) * 0.05f) + spread(noise));
        audio.samples.push_back(0.25f * std::sin(float(i) * 0.031f));
    }
    return audio;
}

// Writes a 16-bit PCM WAV for fpcalc, converting samples with the same to_i16 the fingerprinter
// uses, so both see identical integers.
void write_wav(const std::filesystem::path& path, const RecordedAudio& audio) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes per 16-bit sample; the RIFF size is this plus the 36 header bytes that follow the
    // size field.
    auto bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // Format 1, plain PCM.
    u16(1);
    u16(static_cast<std::uint16_t>(audio.channels));
    u32(audio.sample_rate);
    // Byte rate is rate × channels × 2, here 44100 × 2 × 2 = 176400.
    u32(audio.sample_rate * audio.channels * 2);
    // Block align is the bytes in one frame, 4 for stereo.
    u16(static_cast<std::uint16_t>(audio.channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float sample : audio.samples)
        u16(static_cast<std::uint16_t>(to_i16(sample)));
}

TEST(FingerprintTest, SamplesBecome16BitByTimes32767ClampedAndTruncated) {
    // 1.5 × 32767 clamps to 32767; −1.5 × 32767 clamps to −32768, so the negative side reaches the
    // int16 minimum.
    EXPECT_EQ(to_i16(1.5f), 32767);
    EXPECT_EQ(to_i16(-1.5f), -32768);
    // 0.5 × 32767 = 16383.5 truncates toward zero to 16383; −16383.5 likewise becomes −16383, not
    // −16384.
    EXPECT_EQ(to_i16(0.5f), 16383);
    EXPECT_EQ(to_i16(-0.5f), -16383);
    EXPECT_EQ(to_i16(0.0f), 0);
}

TEST(FingerprintTest, DurationIsWholeSecondsAndAtLeastOne) {
    struct Case {
        std::size_t samples;
        std::uint32_t rate, channels, duration;
    };
    // Duration is samples / (rate × channels) in whole seconds: 480000 / 96000 = 5; 17640 / 44100
    // = 0.4 becomes 1; empty audio is also 1; 88200 / 44100 = 2.
    for (auto [samples, rate, channels, duration] : {Case{480'000, 48000, 2, 5}, Case{17'640, 44100, 1, 1},
                                                      Case{0, 44100, 2, 1}, Case{88'200, 44100, 1, 2}}) {
        RecordedAudio audio{std::vector<float>(samples, 0.1f), rate, channels};
        auto fingerprint = fingerprint_audio(audio);
        ASSERT_TRUE(fingerprint) << fingerprint.error().message();
        EXPECT_EQ(fingerprint->duration, duration) << samples << " samples";
    }
}

TEST(FingerprintTest, NoChannelsCannotStart) {
    // A single sample with zero channels is refused at start, and the fingerprinter's reason is
    // quoted.
    auto fingerprint = fingerprint_audio(RecordedAudio{{0.1f}, 44100, 0});
    ASSERT_FALSE(fingerprint);
    EXPECT_EQ(fingerprint.error().message(), "Fingerprinter start failed: \"no channels\"");
}

TEST(FingerprintTest, TheFingerprintIsFpcalcsWithAlgorithmTest1) {
    testing::TempHome home;
    auto audio = sample_audio();
    auto wav = home.root() / "snippet.wav";
    write_wav(wav, audio);
    auto fingerprint = fingerprint_audio(audio);
    ASSERT_TRUE(fingerprint) << fingerprint.error().message();
    // 44100 × 6 stereo frames are exactly 6 s.
    EXPECT_EQ(fingerprint->duration, 6u);
    // fpcalc counts its algorithms from 1: 1 is TEST1, whose id 0 heads the fingerprint.
    auto output = testing::run_and_capture({"fpcalc", "-algorithm", "1", "-plain", wav.string()});
    ASSERT_TRUE(output);
    // With -plain, fpcalc prints the fingerprint on its first line.
    auto expected = output->substr(0, output->find('\n'));
    EXPECT_TRUE(expected.starts_with("AAAA")) << expected;
    EXPECT_EQ(fingerprint->text, expected);
    // The text holds no '+', '/' or '=', so it goes into the query unencoded, as the query test
    // shows for "AQ-_x".
    EXPECT_EQ(fingerprint->text.find_first_of("+/="), std::string::npos);
}

TEST(AcoustIdQueryTest, PairsAreFormEncodedInTheirOrder) {
    // The client key is encoded as UTF-8 bytes with a space as '+'; the pairs come in the order
    // client, duration, fingerprint, meta.
    EXPECT_EQ(acoustid_query("a&b c=d/é", 5, "AQ-_x"),
              "client=a%26b+c%3Dd%2F%C3%A9&duration=5&fingerprint=AQ-_x&meta=recordings");
}

// The answers of the service, read without it.
TEST(AcoustIdAnswerTest, TheBestResultWithRecordingsGivesTitleAndArtist) {
    struct Case {
        const char* answer;
        std::optional<std::string> title, artist;
    };
    const Case cases[] = {
        // A later result of equal score wins.
        {R"({"status":"ok","results":[{"score":0.9,"recordings":[{"title":"A","artists":[{"name":"X"}]}]},
            {"score":0.9,"recordings":[{"title":"B","artists":[{"name":"Y"},{"name":"Z"}]}]}]})",
         "B", "Y"},
        // Without recordings a result never counts, whatever its score.
        {R"({"status":"ok","results":[{"score":0.5,"recordings":[{"title":"A"}]},{"score":1.0}]})", "A", {}},
        // A missing score is 0; an integer score counts as a number.
        {R"({"status":"ok","results":[{"score":1,"recordings":[{"title":"A","artists":[]}]},
            {"recordings":[{"title":"B"}]}]})",
         "A", {}},
        {R"({"status":"ok","results":[]})", {}, {}},
        {R"({"status":"ok"})", {}, {}},
        {R"({"status":"ok","results":[{"score":0.7,"recordings":[]}]})", {}, {}},
        {R"({"status":"ok","results":[{"score":0.7,"recordings":[{"artists":[{"name":"Só \"Q\""}]}]}]})", {},
         "Só \"Q\""},
    };
    // Every case, even no match, parses as success; only title and artist differ.
    for (const auto& c : cases) {
        auto match = read_acoustid_answer(c.answer);
        ASSERT_TRUE(match) << c.answer;
        EXPECT_EQ(match->title, c.title) << c.answer;
        EXPECT_EQ(match->artist, c.artist) << c.answer;
    }
}

TEST(AcoustIdAnswerTest, WhatItFoundIsLogged) {
    // Captures only for this test; the three answers log one line each, in order.
    log::ScopedCapture capture;
    (void)read_acoustid_answer(R"({"status":"ok","results":[]})");
    (void)read_acoustid_answer(R"({"status":"ok","results":[{"recordings":[]}]})");
    (void)read_acoustid_answer(R"({"status":"ok","results":[{"recordings":[{"title":"T \"1\""}]}]})");
    // Optional values print as Some or None, with strings quoted and inner quotes escaped.
    EXPECT_THAT(capture->texts(kTarget),
                ::testing::ElementsAre("AcoustID: no match found", "AcoustID: match has no recording metadata",
                                       R"(AcoustID match: Some("T \"1\"") by None)"));
}

TEST(AcoustIdAnswerTest, ServiceErrorsAndBrokenAnswers) {
    struct Case {
        const char* answer;
        const char* error;
    };
    // An error status, a missing status or an answer that is not an object are service errors, and
    // the service's message is used only when it is a string; unparseable text, the empty string
    // included, is a parse failure.
    for (auto [answer, error] : {
             Case{R"({"status":"error","error":{"code":4,"message":"invalid API key"}})", "AcoustID error: invalid API key"},
             Case{R"({"status":"error"})", "AcoustID error: unknown error"},
             Case{R"({"status":"error","error":{"message":7}})", "AcoustID error: unknown error"},
             Case{R"({"results":[]})", "AcoustID error: unknown error"},
             Case{R"([1,2])", "AcoustID error: unknown error"},
             Case{"not json", "Failed to parse AcoustID response"},
             Case{"", "Failed to parse AcoustID response"},
         }) {
        auto match = read_acoustid_answer(answer);
        ASSERT_FALSE(match) << answer;
        EXPECT_EQ(match.error().message(), error) << answer;
    }
}

// Each test gets a temp home, a loopback HTTP server and a service pointed at it; the audio is two
// seconds of mono silence, giving a duration of 2.
class AcoustIdLookupTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        // A server that failed to start ends the test at setup with its reason.
        ASSERT_TRUE(server_.started()) << server_.error();
        service_.endpoint = server_.url("/v2/lookup");
    }
    Result<TrackMatch> lookup() { return lookup_acoustid(audio_, kKey, service_); }
    // No record anywhere holds the key, encoded or not.
    void expect_no_key_logged() {
        // Checks every captured record, of any level and target.
        for (const auto& record : capture_->records()) {
            EXPECT_THAT(record.text, Not(HasSubstr("k&y")));
            // Both the raw and the form-encoded spelling, since either could leak.
            EXPECT_THAT(record.text, Not(HasSubstr("k%26y")));
        }
    }

    log::ScopedCapture capture_;
    HttpServer server_;
    AcoustIdService service_;
    RecordedAudio audio_{std::vector<float>(44100 * 2, 0.0f), 44100, 1};
};

TEST_F(AcoustIdLookupTest, AMatchAsksWithTheQueryInItsOrder) {
    server_.route("/v2/lookup", HttpReply::text(
        R"({"status":"ok","results":[{"score":0.8,"recordings":[{"title":"Song","artists":[{"name":"Band"}]}]}]})",
        "application/json"));
    auto match = lookup();
    ASSERT_TRUE(match) << match.error().message();
    EXPECT_EQ(match->title, "Song");
    EXPECT_EQ(match->artist, "Band");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The fingerprint is deterministic, so computing it again gives the exact query sent.
    auto fingerprint = fingerprint_audio(audio_);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(requests[0].target, "/v2/lookup?" + acoustid_query(kKey, 2, fingerprint->text));
    // Spells out the encoded key and duration without acoustid_query, so a mistake in that
    // function cannot hide behind both sides of the comparison.
    EXPECT_TRUE(requests[0].target.starts_with("/v2/lookup?client=k%26y+secret%2B1&duration=2&fingerprint="));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget,
                                   fmt::format("AcoustID: fingerprint {} bytes, duration 2s", fingerprint->text.size())));
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, R"(AcoustID match: Some("Song") by Some("Band"))"));
    expect_no_key_logged();
}

// A match with neither field is still success.
TEST_F(AcoustIdLookupTest, NoMatchIsNoError) {
    server_.route("/v2/lookup", HttpReply::text(R"({"status":"ok","results":[]})", "application/json"));
    auto match = lookup();
    ASSERT_TRUE(match) << match.error().message();
    EXPECT_FALSE(match->title);
    EXPECT_FALSE(match->artist);
}

TEST_F(AcoustIdLookupTest, AnErrorStatusQuotesItsBodyShortened) {
    // The status is quoted with its reason phrase, and a short body in full.
    server_.route("/v2/lookup", HttpReply{401, "", {}, "bad key", testing::BodyFraming::content_length});
    auto match = lookup();
    ASSERT_FALSE(match);
    EXPECT_EQ(match.error().message(), "AcoustID request failed (401 Unauthorized): bad key");

    std::string long_body(5000, 'x');
    server_.route("/v2/lookup", HttpReply{500, "", {}, long_body, testing::BodyFraming::content_length});
    match = lookup();
    ASSERT_FALSE(match);
    // A 5000-byte body is quoted as its first 200 bytes, then "..." and the full byte count.
    EXPECT_EQ(match.error().message(),
              "AcoustID request failed (500 Internal Server Error): " + std::string(200, 'x') + "... (5000 bytes)");

    // A body past the download's limit is cut there, and still only quoted.
    server_.route("/v2/lookup", HttpReply{503, "", {}, std::string(3 << 20, 'y'), testing::BodyFraming::close});
    match = lookup();
    ASSERT_FALSE(match);
    EXPECT_EQ(match.error().message(), "AcoustID request failed (503 Service Unavailable): " + std::string(200, 'y') +
                                           "... (1048576 bytes)");
    expect_no_key_logged();
}

TEST_F(AcoustIdLookupTest, AnAnswerOverOneMebibyteIsRefused) {
    std::string padding(1 << 20, ' ');
    for (auto framing : {testing::BodyFraming::content_length, testing::BodyFraming::chunked}) {
        // A mebibyte of padding after the JSON pushes the body past 1048576 bytes, whether its
        // length is announced or it comes chunked; the limit error is the cause beneath the
        // generic message.
        server_.route("/v2/lookup", HttpReply{200, "", {}, R"({"status":"ok","results":[]})" + padding, framing, 65536});
        auto match = lookup();
        ASSERT_FALSE(match);
        EXPECT_EQ(match.error().message(), "Failed to query AcoustID");
        ASSERT_TRUE(match.error().cause());
        EXPECT_EQ(match.error().cause()->message(), "the answer is larger than 1048576 bytes");
    }
}

TEST_F(AcoustIdLookupTest, AServiceThatDoesNotAnswerInTimeFails) {
    // The service's 20 s, shortened: the answer comes long after the limit.
    service_.timeout = 1s;
    server_.route("/v2/lookup", HttpReply{200, "", {}, std::string(64, ' '), testing::BodyFraming::content_length, 1,
                                          std::chrono::milliseconds(1000)});
    auto match = lookup();
    ASSERT_FALSE(match);
    EXPECT_EQ(match.error().message(), "Failed to query AcoustID");
    expect_no_key_logged();
}

TEST_F(AcoustIdLookupTest, AStopRequestEndsARunningRequest) {
    server_.route("/v2/lookup", HttpReply{200, "", {}, std::string(64, ' '), testing::BodyFraming::content_length, 1,
                                          std::chrono::milliseconds(1000)});
    std::stop_source stop;
    // The stop is requested only once the server has received the request, so it ends a request in
    // flight rather than one not yet sent.
    std::jthread stopper([&] {
        (void)server_.wait_for_requests("/v2/lookup", 1);
        stop.request_stop();
    });
    // The stop token is passed as the fourth argument.
    auto match = lookup_acoustid(audio_, kKey, service_, stop.get_token());
    ASSERT_FALSE(match);
    EXPECT_EQ(match.error().message(), "Failed to query AcoustID");
}

TEST_F(AcoustIdLookupTest, PlainHttpReachesOnlyThisMachine) {
    // A non-loopback address over plain HTTP, a non-HTTP scheme and an unparseable endpoint all
    // fail with the generic message.
    for (const char* endpoint : {"http://192.0.2.1/v2/lookup", "ftp://127.0.0.1/v2/lookup", "not an address"}) {
        service_.endpoint = endpoint;
        auto match = lookup();
        ASSERT_FALSE(match) << endpoint;
        EXPECT_EQ(match.error().message(), "Failed to query AcoustID");
    }
    // None of them reached the loopback server either.
    EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace odb::nowplaying
