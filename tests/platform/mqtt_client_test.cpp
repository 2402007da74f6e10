// The MQTT client against a real mosquitto broker, with a second client
// reading what it publishes and publishing to it.
#include "platform/mqtt_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_peer.h"

namespace odb::platform::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::MosquittoBroker;
using testing::MqttPeer;

// Every client under test talks to the loopback address and shares one default client id; the port
// arrives as an int and is narrowed to the 16-bit field.
Options options_for(int port, std::string id = "client-under-test") {
    Options options;
    options.client_id = std::move(id);
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    return options;
}

// Polls until an event of kind T arrives; errors and other events are skipped.
template <class T>
std::optional<T> poll_until(EventLoop& loop, std::chrono::milliseconds timeout = 10s,
                            std::vector<std::string>* errors = nullptr) {
    // The deadline is fixed once, so events that are skipped still use up the time; an idle loop
    // is asked again about every 100 ms until it passes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = loop.poll_for(100ms);
        // An empty optional means nothing arrived within the 100 ms slice, so the loop only polls
        // again.
        if (!event)
            continue;
        // An event that holds an error is not the end of the wait: its message is kept when the
        // caller passed a vector, which lets the restart test check each failed reconnection, and
        // polling goes on.
        if (!*event) {
            if (errors)
                errors->push_back(event->error().message());
            continue;
        }
        // Events of any other kind are discarded, not kept for later, so a later poll_until for
        // that kind will not see them.
        if (auto* wanted = std::get_if<T>(&**event))
            return *wanted;
    }
    // Reached only when the deadline passes with no event of kind T; the callers' ASSERT_TRUE then
    // fails.
    return std::nullopt;
}

// Polls until the peer has seen the `n`-th message on `topic`, so what was
// published has left; false when it has not after `limit`.
bool poll_until_seen(EventLoop& loop, const MqttPeer& peer, const std::string& topic, std::size_t n,
                     std::chrono::milliseconds limit = 10s) {
    // The peer's count is checked before each poll, so the call returns true at once when it has
    // already seen `n` messages; the loop is polled only so that its queued packets go out, and
    // its events are thrown away.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (peer.messages_on(topic).size() < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        (void)loop.poll_for(20ms);
    }
    return true;
}

// Holds the handle and the loop together so that a helper can return both from one call.
struct Connected {
    Client client;
    EventLoop loop;
};

// EXPECT_ rather than ASSERT_ is used because gtest's ASSERT_ macros need a function returning
// void; a failed connection is reported and the pair is still returned.
Connected connect(const Options& options) {
    auto created = EventLoop::create(options);
    EXPECT_TRUE(created) << created.error().message();
    auto [client, loop] = std::move(*created);
    auto ack = poll_until<ConnAck>(loop);
    EXPECT_TRUE(ack);
    return {std::move(client), std::move(loop)};
}

// The peer subscribes to out/# and leaves a retained message on in/retained before the client
// exists, so the client's later subscription to in/# must get that message with its retain flag
// set.
TEST(MqttClient, ConnectsSubscribesPublishesAndReceivesWithTheRetainFlag) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.subscribe("out/#"));
    ASSERT_TRUE(peer.publish("in/retained", "kept", true));

    auto created = EventLoop::create(options_for(broker.port()));
    ASSERT_TRUE(created) << created.error().message();
    auto [client, loop] = std::move(*created);
    auto ack = poll_until<ConnAck>(loop);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->session_present);
    EXPECT_EQ(debug_text(*ack), "ConnAck { session_present: false, code: Success }");
    EXPECT_TRUE(loop.connected());

    ASSERT_TRUE(loop.subscribe("in/#", 0));
    ASSERT_TRUE(poll_until<SubAck>(loop));
    auto retained = poll_until<Publish>(loop);
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->topic, "in/retained");
    EXPECT_EQ(retained->payload, "kept");
    EXPECT_TRUE(retained->retain);

    // The length 3 keeps the NUL inside the string, which shows that payloads pass through as
    // bytes and are not cut short at a terminator.
    ASSERT_TRUE(peer.publish("in/live", std::string("a\0b", 3)));
    auto live = poll_until<Publish>(loop);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->topic, "in/live");
    EXPECT_EQ(live->payload, std::string("a\0b", 3));
    EXPECT_FALSE(live->retain);

    // A handle from another thread, QoS 0 and QoS 1 (acknowledged).
    std::thread sender([&client] {
        EXPECT_TRUE(client.publish("out/zero", 0, false, "0"));
        EXPECT_TRUE(client.publish("out/one", 1, true, "1"));
    });
    sender.join();
    EXPECT_TRUE(poll_until<PubAck>(loop));
    auto zero = peer.wait_for_message("out/zero");
    auto one = peer.wait_for_message("out/one");
    ASSERT_TRUE(zero && one);
    EXPECT_EQ(zero->payload, "0");
    EXPECT_EQ(one->payload, "1");

    // The unsubscribe goes through the handle, not the loop, and is answered by an UnsubAck event
    // on the loop.
    ASSERT_TRUE(client.unsubscribe("in/#"));
    EXPECT_TRUE(poll_until<UnsubAck>(loop));
}

// The free port has no listener, so each connection attempt is refused; every poll makes a fresh
// attempt and returns the error rather than blocking, and 111 is Linux's ECONNREFUSED.
TEST(MqttClient, AnUnreachableBrokerGivesAnErrorPerPollAndEachPollTriesAgain) {
    auto port = testing::free_loopback_port();
    auto created = EventLoop::create(options_for(port));
    ASSERT_TRUE(created);
    auto& loop = created->second;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto event = loop.poll();
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error().message(), "Connection refused (os error 111)");
    }
    // A broker that appears later is reached by the next poll.
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    auto options = options_for(broker.port());
    auto later = EventLoop::create(options);
    ASSERT_TRUE(later);
    EXPECT_TRUE(poll_until<ConnAck>(later->second));
}

// Only the prefix is compared because the resolver's own text follows it.
TEST(MqttClient, AHostNameThatCannotBeLookedUpSaysSo) {
    auto options = options_for(1883);
    options.host = "no-such-broker.invalid";
    auto created = EventLoop::create(options);
    ASSERT_TRUE(created);
    auto event = created->second.poll();
    ASSERT_FALSE(event);
    EXPECT_TRUE(event.error().message().starts_with("Failed to look up no-such-broker.invalid: "))
        << event.error().message();
}

// The address is zeroed, so the bind uses port 0 and the kernel picks a free port, which
// getsockname reads back; the kernel completes the TCP handshake for the listen backlog without
// accept(), so the client connects but never gets a CONNACK.
TEST(MqttClient, ABrokerThatNeverAnswersTimesOutTheAttempt) {
    // Accepts the connection but never sends a CONNACK.
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

    auto options = options_for(ntohs(address.sin_port));
    // With a 300 ms limit the error prints 0.3 s, and the elapsed time must be at least that long,
    // which shows the poll really waited.
    options.connect_timeout = 300ms;
    auto created = EventLoop::create(options);
    ASSERT_TRUE(created);
    auto started = std::chrono::steady_clock::now();
    auto event = created->second.poll();
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message(), "No answer from the broker within 0.3 s");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// For each case the first poll returns either the ConnAck or the broker's refusal as an error;
// having no credentials at all is refused just like a wrong password.
TEST(MqttClient, CredentialsAreCheckedByABrokerWithAPasswordFile) {
    MosquittoBroker broker({.username = "desk", .password = "s3cret"});
    ASSERT_TRUE(broker.started()) << broker.log();

    struct Case {
        std::optional<Credentials> credentials;
        std::optional<std::string> error;  // none: accepted
    };
    const Case cases[] = {
        {Credentials{"desk", "s3cret"}, std::nullopt},
        {Credentials{"desk", "wrong"}, "Connection Refused: not authorised."},
        {std::nullopt, "Connection Refused: not authorised."},
    };
    for (const auto& test : cases) {
        auto options = options_for(broker.port());
        options.credentials = test.credentials;
        auto created = EventLoop::create(options);
        ASSERT_TRUE(created);
        Result<Event> event = created->second.poll();
        if (test.error) {
            ASSERT_FALSE(event);
            EXPECT_EQ(event.error().message(), *test.error);
        } else {
            ASSERT_TRUE(event) << event.error().message();
            EXPECT_TRUE(std::holds_alternative<ConnAck>(*event));
        }
    }
}

// The free loop never polls until the ConnAck wait below, so the ten publishes only fill the
// queue, and the eleventh with a token already stopped fails at once instead of waiting.
TEST(MqttClient, TheRequestQueueHoldsTenAndAFullQueueWaitsForTheOwnersPoll) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.subscribe("queue/#"));
    auto created = EventLoop::create(options_for(broker.port()));
    ASSERT_TRUE(created);
    auto [client, loop] = std::move(*created);

    // Not connected yet: the requests wait in the queue, up to ten.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(client.publish("queue/" + std::to_string(i), 0, false, "x"));
    std::stop_source given_up;
    given_up.request_stop();
    auto refused = client.publish("queue/10", 0, false, "x", given_up.get_token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Stopped while waiting for room in the MQTT request queue");

    // The eleventh waits for room, which the owner's polls make.
    std::thread eleventh([&client] { EXPECT_TRUE(client.publish("queue/10", 0, false, "x")); });
    // The ConnAck poll and the background poller make room in the queue; the eleventh publish only
    // gets in after that, so it is last in the order checked below, queue/0 to queue/10.
    ASSERT_TRUE(poll_until<ConnAck>(loop));
    auto all = [](const std::vector<MqttPeer::Message>& messages) { return messages.size() == 11; };
    // Atomic because the poller thread reads it while the main thread sets it.
    std::atomic<bool> done = false;
    std::thread poller([&] {
        while (!done)
            (void)loop.poll_for(20ms);
    });
    EXPECT_TRUE(peer.wait_for(all));
    done = true;
    poller.join();
    eleventh.join();
    auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(messages[static_cast<std::size_t>(i)].topic, "queue/" + std::to_string(i));
}

// The port has no listener, so nothing drains the queue: ten publishes fill it, the eleventh waits
// in its thread, and destroying the loop at the closing brace must wake that thread with an error.
TEST(MqttClient, ClosingTheLoopFailsWaitingAndLaterRequests) {
    auto created = EventLoop::create(options_for(testing::free_loopback_port()));
    ASSERT_TRUE(created);
    // A copy of the handle, so the client outlives the loop, which is moved into the inner scope.
    auto client = created->first;
    std::optional<std::thread> waiting;
    Result<void> waited;
    {
        auto loop = std::move(created->second);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(client.publish("t", 0, false, "x"));
        waiting.emplace([&] { waited = client.publish("t", 0, false, "x"); });
    }
    waiting->join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "The MQTT client is closed");
    auto later = client.publish("t", 0, false, "x");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "The MQTT client is closed");
}

TEST(MqttClient, InvalidTopicsAndFiltersAreRefusedBeforeAnythingIsSent) {
    const std::pair<std::string, std::string> publish_cases[] = {
        {"", "Empty topic"},
        {"a/+/b", "Invalid topic 'a/+/b' (holds '+' or '#')"},
        {"a/notify_x#", "Invalid topic 'a/notify_x#' (holds '+' or '#')"},
        {std::string("a/b\0c", 5), "Invalid topic (holds a NUL character)"},
        {"a/\xff", "Invalid topic (not valid UTF-8)"},
    };
    const std::pair<std::string, std::string> filter_cases[] = {
        {"a/notify_x+y", "Invalid topic filter 'a/notify_x+y' ('+' and '#' must fill a whole level)"},
        {"a/#/b", "Invalid topic filter 'a/#/b' ('+' and '#' must fill a whole level)"},
        {std::string("a/\0", 3), "Invalid topic filter (holds a NUL character)"},
    };
    auto created = EventLoop::create(options_for(testing::free_loopback_port()));
    ASSERT_TRUE(created);
    // Bound by reference, so the loop stays inside `created` for the whole test.
    auto& [client, loop] = *created;
    for (const auto& [topic, message] : publish_cases) {
        auto result = client.publish(topic, 0, false, "x");
        ASSERT_FALSE(result) << topic;
        EXPECT_EQ(result.error().message(), message);
        // The same topics must also be refused by the loop's own publish, here with QoS 1 and
        // retain.
        EXPECT_FALSE(loop.publish(topic, 1, true, "x"));
    }
    for (const auto& [filter, message] : filter_cases) {
        auto result = client.subscribe(filter, 0);
        ASSERT_FALSE(result) << filter;
        EXPECT_EQ(result.error().message(), message);
        EXPECT_FALSE(loop.unsubscribe(filter));
    }
    // Wildcards that fill a whole level are accepted even though the loop never connects.
    EXPECT_TRUE(client.subscribe("a/+/b", 0));
    EXPECT_TRUE(client.subscribe("a/#", 0));
}

TEST(MqttClient, PacketsOverTheLimitAreRefusedOutgoingAndDroppedIncoming) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    MqttPeer peer(broker.port());
    auto [client, loop] = connect(options_for(broker.port()));
    ASSERT_TRUE(loop.subscribe("big/#", 0));
    ASSERT_TRUE(poll_until<SubAck>(loop));

    // topic "own/x" (5) + 2 length bytes + payload; 10,240 bytes in all with the 3-byte header.
    std::string fits(10240 - 3 - 2 - 5, 'a');
    EXPECT_TRUE(client.publish("own/x", 0, false, fits));
    auto over = client.publish("own/x", 0, false, fits + "a");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Outgoing packet of 10241 bytes is over the limit of 10240 bytes");

    ASSERT_TRUE(peer.publish("big/in", std::string(20000, 'b')));
    auto dropped = poll_until<Dropped>(loop);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->topic, "big/in");
    // 20,000 bytes of payload, 6 for "big/in" and 2 for its length give 20,008, which is over
    // 16,383 and so takes 3 length bytes, plus the type byte: 20,012.
    EXPECT_EQ(dropped->packet_size, 1u + 3 + 2 + 6 + 20000);
    // The connection stays: the next message arrives.
    ASSERT_TRUE(peer.publish("big/small", "s"));
    auto small = poll_until<Publish>(loop);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->topic, "big/small");
}

TEST(MqttClient, TheLastWillIsPublishedOnALostConnectionButNotOnACleanDisconnect) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    MqttPeer peer(broker.port());
    ASSERT_TRUE(peer.subscribe("dev/state"));
    auto options = options_for(broker.port());
    // The will goes to the same topic with QoS 0 and retain set, which the late peer's check
    // relies on.
    options.last_will = LastWill{"dev/state", "offline", 0, true};

    {
        auto [client, loop] = connect(options);
        ASSERT_TRUE(loop.publish("dev/state", 0, true, "online"));
        // Waiting until the peer has seen "online" makes sure it left before the clean disconnect,
        // so the count of 2 below can only come from the second session.
        ASSERT_TRUE(poll_until_seen(loop, peer, "dev/state", 1));
        loop.disconnect(1s);
    }
    {
        auto [client, loop] = connect(options);
        ASSERT_TRUE(loop.publish("dev/state", 0, true, "online"));
        ASSERT_TRUE(poll_until_seen(loop, peer, "dev/state", 2));
    }  // dropped without a DISCONNECT, as a crash would
    // The third message on the topic can only be the will, sent by the broker once the second
    // session's socket closed without a DISCONNECT.
    auto will = peer.wait_for_message("dev/state", 3);
    ASSERT_TRUE(will);
    EXPECT_EQ(will->payload, "offline");
    auto states = peer.messages_on("dev/state");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].payload, "online");
    EXPECT_EQ(states[1].payload, "online");

    // The retained state is the will's.
    MqttPeer late(broker.port(), "late-peer");
    ASSERT_TRUE(late.subscribe("dev/state"));
    auto retained = late.wait_for_message("dev/state");
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->payload, "offline");
    EXPECT_TRUE(retained->retain);
}

TEST(MqttClient, AfterABrokerRestartAPollReconnects) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started());
    auto [client, loop] = connect(options_for(broker.port()));
    // Once the broker stops, the next poll reports the lost link instead of blocking.
    broker.stop();
    auto lost = loop.poll();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "Connection lost");
    EXPECT_FALSE(loop.connected());
    // Held while the link is down, sent after the reconnection.
    ASSERT_TRUE(client.publish("after/restart", 1, false, "held"));
    ASSERT_TRUE(broker.start());
    std::vector<std::string> errors;
    // Polls before the broker listens again may fail; each collected error must be a refusal and
    // nothing else.
    auto ack = poll_until<ConnAck>(loop, 10s, &errors);
    ASSERT_TRUE(ack);
    for (const auto& error : errors)
        EXPECT_EQ(error, "Connection refused (os error 111)");
    EXPECT_TRUE(poll_until<PubAck>(loop));
}

}  // namespace
}  // namespace odb::platform::mqtt
