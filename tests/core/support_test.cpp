#include "support/mosquitto_broker.h"

#include <gtest/gtest.h>

namespace odb::testing {
namespace {

// The broker fixture must give later tests a real, working broker.
TEST(MosquittoBrokerTest, DeliversAPublishedMessage) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.started()) << broker.log();
    auto port = std::to_string(broker.port());
    std::string output_file = (broker.folder() / "sub.out").string();
    ChildProcess subscriber({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", "odb/test", "-C", "1", "-W", "10"},
                            {}, output_file);
    // Publish until the subscriber is surely subscribed and has its message.
    std::optional<int> code;
    // With -C 1 the subscriber exits after one message, and -W 10 gives it ten seconds. A publish
    // sent before the subscription is in place is lost, so publishing is repeated up to 100 times,
    // with a wait of 100 ms for the subscriber after each, until it exits.
    for (int attempt = 0; attempt < 100 && !code; ++attempt) {
        run_and_capture({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "odb/test", "-m", "hello"});
        code = subscriber.wait_for_exit(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(code, 0) << broker.log();
}

TEST(MosquittoBrokerTest, RefusesAnonymousClientsWhenGivenAUser) {
    MosquittoBroker broker({.username = "ha", .password = "secret"});
    ASSERT_TRUE(broker.started()) << broker.log();
    auto port = std::to_string(broker.port());
    int anonymous = 0, authenticated = 0;
    run_and_capture({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "t", "-m", "m"}, &anonymous);
    run_and_capture({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", "ha", "-P", "secret", "-t", "t", "-m", "m"},
                    &authenticated);
    EXPECT_NE(anonymous, 0);
    EXPECT_EQ(authenticated, 0);
}

}  // namespace
}  // namespace odb::testing
