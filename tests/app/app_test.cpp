/*
 * Tests the app layer's command registry, its argument reader and its background services.
 * CommandRegistry keeps commands in the order they were added, looks them up by exact name and
 * ends the program when a name is added twice. Arguments keeps the call's text as given, and each
 * failed key read gives an error naming the key and the command. Service runs a body on its own
 * thread with a stop token, and its stop waits only up to a bound before logging a warning.
 * ServiceRegistry stops its services in reverse start order within one total bound, and after
 * stop_all it refuses new starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/arguments.h"
#include "app/command_registry.h"
#include "app/service.h"
#include "core/log.h"

namespace odb::app {
namespace {

using namespace std::chrono_literals;

// A handler that answers every call with the JSON null text; these tests only look at names and
// dispatch kinds, never at replies.
Result<std::string> null_reply(Application&, const Arguments&) { return std::string(kJsonNull); }

TEST(CommandRegistryTest, FindsExactNamesInRegistrationOrder) {
    CommandRegistry registry;
    registry.add("get_config", Dispatch::task, null_reply);
    registry.add("open_external", Dispatch::direct, null_reply);
    registry.add("detect_now_playing", Dispatch::blocking, null_reply);
    ASSERT_EQ(registry.commands().size(), 3u);
    EXPECT_EQ(registry.commands()[0].name, "get_config");
    EXPECT_EQ(registry.commands()[2].name, "detect_now_playing");
    ASSERT_NE(registry.find("open_external"), nullptr);
    EXPECT_EQ(registry.find("open_external")->dispatch, Dispatch::direct);
    // Lookup is exact: a different case, a trailing blank, a mere prefix and the empty name all
    // miss.
    for (const char* unknown : {"Get_config", "get_config ", "get", ""})
        EXPECT_EQ(registry.find(unknown), nullptr) << unknown;
}

TEST(CommandRegistryDeathTest, ANameRegisteredTwiceEndsTheProgram) {
    // The threadsafe style runs the death test in a fresh run of the test binary instead of
    // forking a process that may already hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so only the program's death is checked.
    EXPECT_DEATH(
        {
            CommandRegistry registry;
            registry.add("get_config", Dispatch::task, null_reply);
            registry.add("get_config", Dispatch::direct, null_reply);
        },
        "");
}

TEST(ArgumentsTest, KeepsTheTextAndParsesItOnFirstRead) {
    std::string text = R"({"outputId":"cam-1","frameData":[1,2,3]})";
    Arguments arguments(text, "send_virtual_frame");
    // text() gives back the string unchanged, even after typed reads of it.
    EXPECT_EQ(arguments.text(), text);
    EXPECT_EQ(arguments.get<std::string>("outputId"), "cam-1");
    EXPECT_EQ(arguments.get<std::vector<std::uint8_t>>("frameData"), (std::vector<std::uint8_t>{1, 2, 3}));

    struct Case {
        std::string text;
        std::string message;
    };
    // Empty, blank and non-object bodies all report the required key as missing, while a truncated
    // object reports invalid JSON; each message names the key and the command.
    for (const auto& [body, message] : std::vector<Case>{
             {"", "invalid args `title` for command `show_toast`: command show_toast missing required key title"},
             {"  ", "invalid args `title` for command `show_toast`: command show_toast missing required key title"},
             {"[1]", "invalid args `title` for command `show_toast`: command show_toast missing required key title"},
             {"{\"title\":", "invalid args `title` for command `show_toast`: the arguments are not valid JSON"},
         }) {
        Arguments call(body, "show_toast");
        auto title = call.get<std::string>("title");
        ASSERT_FALSE(title) << body;
        EXPECT_EQ(title.error().message(), message) << body;
        // Bodies holding a brace are skipped here, so only the non-object bodies are checked to
        // give an absent optional key as nullopt rather than an error.
        if (body.find('{') == std::string::npos) {
            EXPECT_EQ(call.get<std::optional<std::string>>("imagePath"), std::nullopt) << body;
        }
    }
}

// Waits for its stop request, like a loop blocked on a channel or a socket.
void wait_for_stop(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so this wait returns only when the stop token's request wakes
    // it; without that overload the thread would never end.
    woken.wait(lock, stop, [] { return false; });
}

TEST(ServiceTest, StopsWithinItsBound) {
    auto service = Service::start("waiter", wait_for_stop);
    ASSERT_TRUE(service);
    EXPECT_FALSE((*service)->finished());
    // stop returns true because the body ended within the bound; calling it again with a zero
    // bound still gives true, since the thread has already finished.
    EXPECT_TRUE((*service)->stop(5s));
    EXPECT_TRUE((*service)->finished());
    EXPECT_TRUE((*service)->stop(0ms)) << "a second stop has nothing left to do";
}

// The body ignores its stop token and waits on a gate only the test opens, so stop(50ms) must time
// out, log a warning naming the service and the bound, and return false.
TEST(ServiceTest, OneThatIgnoresItsStopIsLeftBehindAfterTheBound) {
    log::ScopedCapture capture;
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool done = false;
    };
    // The gate is held by a shared pointer so the abandoned thread still has it after the service
    // handle is gone.
    auto gate = std::make_shared<Gate>();
    auto service = Service::start("stubborn", [gate](std::stop_token) {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->open; });
        gate->done = true;
        gate->changed.notify_all();
    });
    ASSERT_TRUE(service);
    EXPECT_FALSE((*service)->stop(50ms));
    EXPECT_TRUE(capture.sink().contains(log::Level::warn, "app_lib", "Service stubborn did not stop within 50 ms"));
    service->reset();  // the handle goes; the thread is not waited for again

    // Opening the gate and waiting for done lets the abandoned thread finish before the test
    // returns.
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->done; });
}

TEST(ServiceTest, AThrowingBodyIsLoggedAndEnds) {
    log::ScopedCapture capture;
    // The exception is logged at error level as the service name and the exception's message, and
    // the thread still ends, so stop succeeds.
    auto service = Service::start("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(service);
    EXPECT_TRUE((*service)->stop(5s));
    EXPECT_TRUE(capture.sink().contains(log::Level::error, "app_lib", "Service thrower: boom"));
}

TEST(ServiceRegistryTest, StopsTheLastStartedFirstOneAtATime) {
    std::mutex mutex;
    std::vector<std::string> ended;
    // Each body waits for its stop and only then records its name, so the list shows the order in
    // which the services were stopped.
    auto body = [&](std::string name) {
        return [&, name](std::stop_token stop) {
            wait_for_stop(stop);
            std::lock_guard lock(mutex);
            ended.push_back(name);
        };
    };
    ServiceRegistry services;
    ASSERT_TRUE(services.start("first", body("first")));
    ASSERT_TRUE(services.start("second", body("second")));
    ASSERT_TRUE(services.start("third", body("third")));
    EXPECT_EQ(services.names(), (std::vector<std::string>{"first", "second", "third"}));

    // The exact reversed order shows the services are stopped one after another, the last started
    // first.
    services.stop_all(3s);
    EXPECT_EQ(ended, (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_TRUE(services.names().empty());

    // After stop_all the registry refuses starts, with an error naming the service and the
    // shutdown.
    auto late = services.start("late", wait_for_stop);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Failed to start late: the program is shutting down");
}

TEST(ServiceRegistryTest, TheTotalBoundCoversEveryService) {
    log::ScopedCapture capture;
    // Shared so the stuck thread, left running by stop_all, can still be woken at the end.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The stuck one gets the total less the quick one's reserve (1 s); the
    // quick one then has its reserve, long enough for a loaded machine.
    ServiceRegistry services(5s);
    ASSERT_TRUE(services.start("quick", wait_for_stop));
    // Blocks until the flag leaves false, whatever the stop token says.
    ASSERT_TRUE(services.start("stuck", [release](std::stop_token) { release->wait(false); }));
    services.stop_all(6s);
    auto texts = capture.sink().texts("app_lib");
    ASSERT_EQ(texts.size(), 1u) << "the quick one still ends cleanly";
    const std::string prefix = "Service stuck did not stop within ";
    ASSERT_TRUE(texts[0].starts_with(prefix)) << texts[0];
    // The stuck service's bound is read back from its warning; at most 1000 ms means it did not
    // take the time the quick one needs.
    EXPECT_LE(std::stoi(texts[0].substr(prefix.size())), 1000) << "it may not take what the quick one needs";
    // Releasing the flag lets the stuck thread end instead of staying blocked until the process
    // exits.
    release->store(true);
    release->notify_all();
}

}  // namespace
}  // namespace odb::app
