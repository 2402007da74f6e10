// The Discord Rich Presence client against a fake Discord on a Unix socket
// in the test's runtime folder, and its frames read without one.
#include "nowplaying/discord_rpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "core/log.h"
#include "nowplaying/discord_frames.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace odb::nowplaying {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr char kTarget[] = "app_lib::discord";

std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// One Discord client on a socket: answers the handshake with READY and each
// request with its nonce, unless told to stay silent; keeps every frame.
class FakeDiscord {
public:
    struct Behaviour {
        bool ready = true;
        bool answers = true;
    };
    FakeDiscord(const std::filesystem::path& path, Behaviour behaviour) : behaviour_(behaviour) {
        listener_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        started_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   ::listen(listener_.get(), 4) == 0;
        if (started_)
            thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    bool started() const { return started_; }
    std::vector<DiscordFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool wait_for_frames(std::size_t count) {
        return testing::wait_until([&] { return frames().size() >= count; });
    }

private:
    void send(int fd, const std::string& json) {
        auto frame = encode_discord_frame(DiscordOpcode::frame, json);
        (void)!::write(fd, frame.data(), frame.size());
    }
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd wait{listener_.get(), POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            DiscordFrameReader reader;
            char buffer[4096];
            while (!stop.stop_requested()) {
                pollfd readable{client.get(), POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0)
                    continue;
                auto got = ::read(client.get(), buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                reader.append(std::string_view(buffer, static_cast<std::size_t>(got)));
                while (auto frame = reader.next()) {
                    if (!*frame)
                        break;
                    {
                        std::lock_guard lock(mutex_);
                        frames_.push_back(**frame);
                    }
                    if ((*frame)->opcode == DiscordOpcode::handshake && behaviour_.ready)
                        send(client.get(), R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})");
                    auto message = read_discord_message((*frame)->payload);
                    if ((*frame)->opcode == DiscordOpcode::frame && behaviour_.answers && message && message->nonce)
                        send(client.get(), R"({"cmd":"SET_ACTIVITY","data":{},"evt":null,"nonce":")" +
                                               *message->nonce + "\"}");
                }
            }
        }
    }

    Behaviour behaviour_;
    bool started_ = false;
    FileDescriptor listener_;
    std::mutex mutex_;
    std::vector<DiscordFrame> frames_;
    std::jthread thread_;
};

// A listener that never accepts, its queue filled: a blocking connect to it
// would wait for room that never comes. Closing it lets such a connect go.
class FullSocket {
public:
    explicit FullSocket(const std::filesystem::path& path) {
        listener_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 0) != 0)
            return;
        while (fillers_.size() < 64) {
            FileDescriptor filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                full_ = errno == EAGAIN;
                return;
            }
            fillers_.push_back(std::move(filler));
        }
    }
    bool full() const { return full_; }
    void close() { listener_ = FileDescriptor(); }

private:
    FileDescriptor listener_;
    std::vector<FileDescriptor> fillers_;
    bool full_ = false;
};

// Destroys `object` on a thread of its own: whether that ended within
// `bound`. One still running then is let go by `release`, and awaited.
template <class T>
bool destroyed_within(std::unique_ptr<T> object, std::chrono::milliseconds bound,
                      const std::function<void()>& release) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread destroyer([&] {
        object.reset();
        done.set_value();
    });
    bool prompt = finished.wait_for(bound) == std::future_status::ready;
    if (!prompt)
        release();
    destroyer.join();
    return prompt;
}

class DiscordTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        // Only the runtime folder holds a socket; the fallbacks find nothing here.
        std::filesystem::create_directories(temp_home_.root() / "tmp");
        temp_home_.set_env("TMPDIR", (temp_home_.root() / "tmp").string());
    }
    std::filesystem::path socket_path(int index = 0) const {
        return temp_home_.runtime_dir() / fmt::format("discord-ipc-{}", index);
    }
    log::ScopedCapture capture_;
};

TEST_F(DiscordTest, HandshakeThenTheActivityThenItsClearing) {
    FakeDiscord discord(socket_path(3), {});
    ASSERT_TRUE(discord.started());
    auto threads_before = thread_count();
    {
        DiscordRpc rpc(42);
        rpc.start();
        // Within start's 5 s on a quiet machine; a loaded one may need longer.
        ASSERT_TRUE(testing::wait_until([&] { return rpc.ready(); }));
        ASSERT_TRUE(discord.wait_for_frames(1));
        auto hello = discord.frames()[0];
        EXPECT_EQ(hello.opcode, DiscordOpcode::handshake);
        EXPECT_EQ(hello.payload, R"({"v":1,"client_id":"42"})");

        rpc.set_activity("Blue \"Sky\"", "Sigur Rós");
        rpc.clear_activity();
        auto frames = discord.frames();
        ASSERT_EQ(frames.size(), 3u);
        auto pid = std::to_string(::getpid());
        EXPECT_EQ(frames[1].opcode, DiscordOpcode::frame);
        EXPECT_EQ(frames[1].payload, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + pid +
                                         R"(,"activity":{"details":"Blue \"Sky\"","state":"Sigur Rós","assets":)"
                                         R"({"large_image":"music","large_text":"Orvanta Bridge"}}},"nonce":"1"})");
        EXPECT_EQ(frames[2].payload, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + pid + R"(},"nonce":"2"})");
        // The whole frame: opcode and length little-endian, then the bytes.
        auto encoded = encode_discord_frame(DiscordOpcode::frame, "{}");
        EXPECT_EQ(encoded, std::string("\x01\x00\x00\x00\x02\x00\x00\x00{}", 10));
    }
    // The connection's thread ends with its client.
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; }));
    auto texts = capture_->texts(kTarget);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Discord RPC starting (app_id: 42)");
    EXPECT_THAT(texts, ::testing::Contains("Discord RPC connected and ready"));
}

TEST_F(DiscordTest, ADiscordThatNeverAnswersTimesOutAndPresenceDoesNothing) {
    FakeDiscord discord(socket_path(), {.ready = false, .answers = false});
    ASSERT_TRUE(discord.started());
    DiscordRpc rpc(7);
    auto began = std::chrono::steady_clock::now();
    rpc.start();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(rpc.ready());
    rpc.set_activity("T", "A");
    rpc.clear_activity();
    rpc.start();  // once started, a second start returns at once
    EXPECT_EQ(discord.frames().size(), 1u);
    EXPECT_THAT(capture_->texts(kTarget),
                ElementsAre("Discord RPC starting (app_id: 7)",
                            "Discord RPC: timed out waiting for ready (Discord might not be running)"));
}

TEST_F(DiscordTest, ARequestWithoutAnAnswerEndsAfterTwoSecondsWithTheWarning) {
    FakeDiscord discord(socket_path(), {.ready = true, .answers = false});
    ASSERT_TRUE(discord.started());
    DiscordRpc rpc(7);
    rpc.start();
    ASSERT_TRUE(testing::wait_until([&] { return rpc.ready(); }));
    rpc.set_activity("T", "A");
    rpc.clear_activity();
    EXPECT_TRUE(capture_->contains(log::Level::warn, kTarget, "Failed to set Discord activity: Discord did not answer within 2 s"));
    EXPECT_TRUE(capture_->contains(log::Level::warn, kTarget, "Failed to clear Discord activity: Discord did not answer within 2 s"));
}

TEST_F(DiscordTest, WithoutDiscordTheThreadStillEndsWithTheClient) {
    auto threads_before = thread_count();
    {
        DiscordRpc rpc(7);
        rpc.start();
        EXPECT_FALSE(rpc.ready());
    }
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; }));
}

// Anyone may leave a discord-ipc-0 that takes no connection: it is passed
// by for the next socket, and never holds a stop or a thread.
TEST_F(DiscordTest, ASocketWithAFullQueueIsPassedByAndNeverHoldsAStop) {
    FullSocket full(socket_path(0));
    ASSERT_TRUE(full.full());
    FakeDiscord discord(socket_path(1), {});
    ASSERT_TRUE(discord.started());
    auto threads_before = thread_count();
    for (int cycle = 0; cycle < 10; ++cycle) {
        bool prompt = false;
        if (cycle % 2 == 0) {
            // Stopped once connected to the socket after the full one.
            auto rpc = std::make_unique<DiscordRpc>(42);
            rpc->start();
            EXPECT_TRUE(testing::wait_until([&] { return rpc->ready(); })) << cycle;
            prompt = destroyed_within(std::move(rpc), 5000ms, [&] { full.close(); });
        } else {
            // Stopped while it still tries the full one.
            auto client = std::make_unique<DiscordIpcClient>(42, DiscordIpcClient::Handlers{});
            ASSERT_TRUE(client->start());
            prompt = destroyed_within(std::move(client), 5000ms, [&] { full.close(); });
        }
        ASSERT_TRUE(prompt) << "cycle " << cycle;
    }
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; }));
}

TEST(DiscordSocketsTest, TheRuntimeFolderFirstThenTheFallbacksAndSandboxes) {
    testing::TempHome home;
    home.set_env("TMPDIR", "/var/tmp");
    auto candidates = discord_socket_candidates();
    ASSERT_EQ(candidates.size(), 90u);
    EXPECT_EQ(candidates[0], home.runtime_dir() / "discord-ipc-0");
    EXPECT_EQ(candidates[9], home.runtime_dir() / "discord-ipc-9");
    EXPECT_EQ(candidates[10], home.runtime_dir() / "snap.discord/discord-ipc-0");
    EXPECT_EQ(candidates[20], home.runtime_dir() / "app/com.discordapp.Discord/discord-ipc-0");
    EXPECT_EQ(candidates[30], std::filesystem::path("/var/tmp/discord-ipc-0"));
    EXPECT_EQ(candidates[60], std::filesystem::path("/tmp/discord-ipc-0"));
}

TEST(DiscordFrameReaderTest, FramesArriveInPiecesAndTogether) {
    DiscordFrameReader reader;
    auto both = encode_discord_frame(DiscordOpcode::frame, R"({"evt":"READY"})") +
                encode_discord_frame(DiscordOpcode::ping, "x");
    reader.append(both.substr(0, 5));
    auto none = reader.next();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    reader.append(both.substr(5));
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->payload, R"({"evt":"READY"})");
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->opcode, DiscordOpcode::ping);
    EXPECT_EQ((*second)->payload, "x");
}

TEST(DiscordFrameReaderTest, AGarbageHeaderIsRefusedBeforeAnythingIsAllocated) {
    struct Case {
        std::string header;
        const char* error;
    };
    for (const auto& [header, error] : {
             Case{std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8), "Discord sent a frame of 4294967295 bytes"},
             Case{std::string("\x01\x00\x00\x00\x01\x00\x01\x00", 8), "Discord sent a frame of 65537 bytes"},
             Case{std::string("\x09\x00\x00\x00\x00\x00\x00\x00", 8), "Discord sent an unknown opcode 9"},
         }) {
        DiscordFrameReader reader;
        reader.append(header);
        auto frame = reader.next();
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message(), error);
    }
}

TEST(DiscordMessageTest, EventsNoncesAndErrors) {
    auto error = read_discord_message(R"({"evt":"ERROR","nonce":"3","data":{"code":4000,"message":"bad"}})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->event, "ERROR");
    EXPECT_EQ(error->nonce, "3");
    EXPECT_EQ(error->error_message, "bad");
    EXPECT_FALSE(read_discord_message("[]"));
    EXPECT_FALSE(read_discord_message("{"));
}

TEST(DiscordAppIdTest, DigitsWithAnOptionalPlusUpTo64Bits) {
    EXPECT_EQ(parse_discord_app_id("+42"), 42u);
    EXPECT_EQ(parse_discord_app_id("0"), 0u);
    EXPECT_EQ(parse_discord_app_id("18446744073709551615"), 18446744073709551615u);
    for (const char* refused : {"", "+", " 1", "-1", "4.2", "abc", "18446744073709551616", "++1", "1 "})
        EXPECT_FALSE(parse_discord_app_id(refused)) << refused;
}

}  // namespace
}  // namespace odb::nowplaying
