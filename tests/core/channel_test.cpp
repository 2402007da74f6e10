/*
 * Tests the bounded channel from make_channel, which returns a copyable Sender and a Receiver that
 * share one queue of the given capacity. Values arrive in sending order. receive yields nullopt
 * once every sender is gone and the queue is drained, and send fails once the receiver is gone. A
 * full queue holds senders, counted by waiting_senders, until room appears, the receiver leaves or
 * a stop token fires.
 */
#include "core/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace odb {
namespace {

TEST(ChannelTest, DeliversInOrderAndEndsOnceEverySenderIsGone) {
    auto [sender, receiver] = make_channel<int>(100);
    {
        // A copy shares the channel; destroying it at the end of this block leaves sender open.
        auto second = sender;
        ASSERT_TRUE(sender.send(1));
        ASSERT_TRUE(second.send(2));
    }
    // Moved into an optional so the last sender can be destroyed at a chosen point with reset.
    std::optional<Sender<int>> last(std::move(sender));
    ASSERT_TRUE(last->send(3));
    last.reset();
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), 3);
    // Queued values outlive the senders; the end is reported only after all three have been taken.
    EXPECT_EQ(receiver.receive(), std::nullopt);
    EXPECT_TRUE(receiver.is_finished());
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<std::string>(2);
    { auto gone = std::move(receiver); }
    auto result = sender.send("lost");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "channel closed");
    EXPECT_TRUE(sender.is_closed());
}

TEST(ChannelTest, SendWaitsWhileFullAndWakesWhenTheReceiverLeaves) {
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    std::optional<Result<void>> blocked_result;
    // The thread gets its own sender copy, and mutable lets it call send; with capacity 1 already
    // holding 1, this send must wait.
    std::thread blocked([&, s = sender]() mutable { blocked_result = s.send(2); });
    EXPECT_TRUE(testing::wait_until([&] { return receiver.waiting_senders() == 1; }))
        << "a full channel must hold the sender";
    EXPECT_FALSE(blocked_result.has_value());
    // Taking 1 frees the slot, so the waiting send of 2 completes and the thread can be joined.
    EXPECT_EQ(receiver.receive(), 1);
    blocked.join();
    ASSERT_TRUE(blocked_result && *blocked_result);
    EXPECT_EQ(receiver.waiting_senders(), 0u);
    EXPECT_EQ(receiver.receive(), 2);

    ASSERT_TRUE(sender.send(3));
    std::thread waiting([&, s = sender]() mutable { blocked_result = s.send(4); });
    EXPECT_TRUE(testing::wait_until([&] { return receiver.waiting_senders() == 1; }));
    { auto gone = std::move(receiver); }
    waiting.join();
    ASSERT_TRUE(blocked_result);
    EXPECT_FALSE(*blocked_result);
}

TEST(ChannelTest, ManySendersLoseNothing) {
    auto [sender, receiver] = make_channel<int>(4);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([t, s = sender]() mutable {
            for (int i = 0; i < 250; ++i)
                ASSERT_TRUE(s.send(t * 1000 + i));
        });
    { auto dropped = std::move(sender); }
    std::vector<int> last_seen(4, -1);
    int count = 0;
    while (auto value = receiver.receive()) {
        int thread = *value / 1000, index = *value % 1000;
        EXPECT_GT(index, last_seen[thread]) << "one sender's values must keep their order";
        last_seen[thread] = index;
        ++count;
    }
    for (auto& s : senders)
        s.join();
    // Four senders of 250 values each.
    EXPECT_EQ(count, 1000);
}

TEST(ChannelTest, ReceiveEndsWhenStopIsRequested) {
    auto [sender, receiver] = make_channel<int>(1);
    std::stop_source stop;
    std::thread stopper([&] {
        // The delay lets receive start waiting before the stop arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.request_stop();
    });
    EXPECT_EQ(receiver.receive(stop.get_token()), std::nullopt);
    stopper.join();
    // With the sender still alive, a timed receive on an empty channel returns nullopt after its
    // timeout.
    EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(10)), std::nullopt);
}

TEST(ChannelTest, AStoppableSendGivesUpOnAFullChannelWhenStopped) {
    auto [sender, receiver] = make_channel<int>(1);
    std::stop_source stop;
    ASSERT_TRUE(sender.send(1, stop.get_token()));
    std::optional<Result<void>> held;
    std::thread sending([&, s = sender]() mutable { held = s.send(2, stop.get_token()); });
    // Stopped while it waits for room, not before it started.
    EXPECT_TRUE(testing::wait_until([&] { return receiver.waiting_senders() == 1; }));
    stop.request_stop();
    sending.join();
    ASSERT_TRUE(held);
    ASSERT_FALSE(*held);
    EXPECT_EQ(held->error().message(), "send stopped");
    // The stopped send put nothing in: only 1 is queued.
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    // With room, a stopped sender still delivers.
    EXPECT_TRUE(sender.send(3, stop.get_token()));
    EXPECT_EQ(receiver.try_receive(), 3);
}

}  // namespace
}  // namespace odb
