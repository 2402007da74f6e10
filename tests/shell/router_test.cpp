/*
 * Tests the command router by sending invocations through invoke_router, each with resolve and
 * reject callbacks that fill one promise. The fixture builds a headless shell and an Application
 * on a Runtime of its own, and each test installs its own CommandRegistry. The tests check three
 * things: a multi-megabyte argument reaches the command body unchanged; task and direct commands
 * give the same invalid-argument texts; and blocking commands run even when more of them wait than
 * the pool has workers.
 */
#include "shell/router.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.h"

namespace odb::shell {
namespace {

using namespace std::chrono_literals;

// ok is true when resolve answered and false when reject did; text is whatever that callback
// received.
struct Reply {
    bool ok = false;
    std::string text;
};

// The router with commands of the test's own, on a real runtime; the shell
// is only the application's handle and never runs.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto shell = platform::HeadlessShell::create({}, {});
        ASSERT_TRUE(shell) << shell.error().full_text();
        shell_ = std::move(*shell);
        // The Application is built from *shell_ and runtime_, so both must outlive app_.
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
    }
    void TearDown() override {
        // app_ is reset before shell_ because it was built from the shell; runtime_ is declared
        // first and so is destroyed after both.
        app_.reset();
        shell_.reset();
    }

    // Sends one call; the future holds its one reply.
    std::future<Reply> call(const std::string& command, std::string arguments, bool* known = nullptr) {
        // Both callbacks share the promise, and it must outlive call() because the invocation may
        // be answered later on another thread; a second answer would make set_value throw.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        platform::Invocation invocation{
            .command = command,
            .arguments = std::move(arguments),
            .window_label = "main",
            .resolve = [promise](std::string text) { promise->set_value({true, std::move(text)}); },
            .reject = [promise](std::string text) { promise->set_value({false, std::move(text)}); },
        };
        // The router returns false for an unknown command, and that command's future may then
        // never be ready.
        const bool found = invoke_router(*app_, std::move(invocation));
        if (known)
            *known = found;
        return future;
    }

    static Reply wait(std::future<Reply>& reply) {
        // The 20s bound turns a lost reply into a "no reply" failure instead of a hang.
        if (reply.wait_for(20s) != std::future_status::ready)
            return {false, "no reply"};
        return reply.get();
    }

    Runtime runtime_{2};
    std::unique_ptr<platform::Shell> shell_;
    std::unique_ptr<app::Application> app_;
};

TEST_F(RouterTest, ALargeArgumentReachesTheBodyAsTheShellReceivedIt) {
    // A frame's bytes as a page writes them, spacing and all.
    std::string text = R"({ "outputId" : "cam-1", "frameData" : [)";
    // Values are i % 256, so each fits a uint8_t; the last one is 999999 % 256 = 63.
    const std::size_t count = 1'000'000;
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? ", " : "") + std::to_string(i % 256);
    text += R"(], "width": 1.0e3 })";

    app::CommandRegistry registry;
    registry.add("send_frame", app::Dispatch::task, [&](app::Application&, const app::Arguments& args) -> Result<std::string> {
        // The texts are compared exactly, so any reparsing or reformatting of the spacing or 1.0e3
        // fails here.
        if (args.text() != text)
            return fail("the arguments changed on the way");
        auto bytes = TRY(args.get<std::vector<std::uint8_t>>("frameData"));
        if (bytes.size() != count || bytes[1] != 1 || bytes[count - 1] != (count - 1) % 256)
            return fail("the bytes changed on the way");
        return std::string(app::kJsonNull);
    });
    app_->install_commands(std::move(registry));

    auto reply = call("send_frame", text);
    EXPECT_EQ(wait(reply).text, "null");
}

TEST_F(RouterTest, ArgumentsAreReadByTheCommandWithTheInvalidArgumentTexts) {
    app::CommandRegistry registry;
    auto notify = [](app::Application&, const app::Arguments& args) -> Result<std::string> {
        auto title = TRY(args.get<std::string>("title"));
        auto volume = TRY(args.get<float>("volume"));
        auto sound = TRY(args.get<std::optional<std::string>>("soundPath"));
        // For example, volume 1 formats as 1 and 0.5 as 0.5, which gives ["Hi",0.5,true].
        return fmt::format(R"(["{}",{},{}])", title, volume, sound ? "true" : "false");
    };
    registry.add("show_notification", app::Dispatch::task, notify);
    registry.add("get_system_accent_color", app::Dispatch::direct, notify);
    app_->install_commands(std::move(registry));

    struct Case {
        std::string arguments;
        Reply reply;
    };
    // Both {} in each text are filled with the command name; the unknown "unread" key is ignored;
    // with {"volume":"loud"}, title is read first, so its error is the one reported.
    const std::vector<Case> cases = {
        {R"({"title":"Hi","volume":1,"soundPath":null,"unread":[1]})", {true, R"(["Hi",1,false])"}},
        {R"({"title":"Hi","volume":0.5,"soundPath":"a.wav"})", {true, R"(["Hi",0.5,true])"}},
        {"{}", {false, "invalid args `title` for command `{}`: command {} missing required key title"}},
        {R"({"volume":"loud"})", {false, "invalid args `title` for command `{}`: command {} missing required key title"}},
        {R"({"title":"Hi","volume":"loud"})",
         {false, "invalid args `volume` for command `{}`: invalid type: string \"loud\", expected f32"}},
        {R"({"title":7,"volume":1})", {false, "invalid args `title` for command `{}`: invalid type: integer `7`, expected a string"}},
    };
    // The same cases run as a task and as a direct command, and both must give the same texts.
    for (const std::string command : {"show_notification", "get_system_accent_color"}) {
        for (const auto& c : cases) {
            bool known = false;
            auto reply = call(command, c.arguments, &known);
            EXPECT_TRUE(known);
            if (command == "get_system_accent_color") {
                // A direct command has answered before the router returns.
                ASSERT_EQ(reply.wait_for(0s), std::future_status::ready) << c.arguments;
            }
            const Reply got = wait(reply);
            EXPECT_EQ(got.ok, c.reply.ok) << command << " " << c.arguments;
            EXPECT_EQ(got.text, fmt::format(fmt::runtime(c.reply.text), command, command)) << command << " " << c.arguments;
        }
    }
    // Names match exactly: a different case, a trailing space or an empty name is unknown.
    for (const char* unknown : {"Show_notification", "show_notification ", ""}) {
        bool known = true;
        call(unknown, "{}", &known);
        EXPECT_FALSE(known) << unknown;
    }
}

TEST_F(RouterTest, BlockingCommandsNeverHoldAPoolWorker) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        bool open = false;
    };
    // The gate is shared through the lambda's copy, so it lives as long as any blocking call.
    auto gate = std::make_shared<Gate>();
    app::CommandRegistry registry;
    registry.add("wait_for_device", app::Dispatch::blocking, [gate](app::Application&, const app::Arguments&) -> Result<std::string> {
        std::unique_lock lock(gate->mutex);
        ++gate->waiting;
        gate->changed.notify_all();
        // Each call counts itself in and then holds until open, failing after 20s.
        if (!gate->changed.wait_for(lock, 20s, [&] { return gate->open; }))
            return fail("the gate never opened");
        return std::string("\"done\"");
    });
    registry.add("get_logs", app::Dispatch::task, [](app::Application&, const app::Arguments&) -> Result<std::string> {
        return std::string("[]");
    });
    app_->install_commands(std::move(registry));

    // More waiting calls than the pool has workers, all held at once.
    const int held = static_cast<int>(runtime_.worker_count()) + 2;
    std::vector<std::future<Reply>> waits;
    for (int i = 0; i < held; ++i)
        waits.push_back(call("wait_for_device", "{}"));
    {
        std::unique_lock lock(gate->mutex);
        EXPECT_TRUE(gate->changed.wait_for(lock, 20s, [&] { return gate->waiting == held; }));
    }
    // The pool is still free for the others.
    auto logs = call("get_logs", "{}");
    EXPECT_EQ(wait(logs).text, "[]");

    {
        std::lock_guard lock(gate->mutex);
        // open is set under the mutex so no waiter can miss it between its predicate check and its
        // wait.
        gate->open = true;
    }
    gate->changed.notify_all();
    for (auto& reply : waits)
        EXPECT_EQ(wait(reply).text, "\"done\"");
}

}  // namespace
}  // namespace odb::shell
