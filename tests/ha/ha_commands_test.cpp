// The Home Assistant feature's commands as the router runs them: from the
// registry, with their JSON arguments, against an in-process headless shell
// and a command channel whose receiving end the test holds.
#include "ha/commands.h"
#include "ha/feature_commands.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "core/log.h"
#include "support/address_logins.h"
#include "support/headless_shell_test.h"
#include "support/wait.h"

namespace odb::ha {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The delegating constructor makes the channel and splits it: shared_ keeps the sending end the
// commands use, and the test keeps the receiving end to see what they sent.
class HaCommandsTest : public testing::HeadlessShellTest {
protected:
    HaCommandsTest() : HaCommandsTest(make_channel<HaCommand>(100)) {}
    explicit HaCommandsTest(std::pair<Sender<HaCommand>, Receiver<HaCommand>> channel)
        : shared_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

    // ASSERT_NO_FATAL_FAILURE ends SetUp if the shell fails to start, so app_ is only built on a
    // started shell. The commands are registered last, against the same shared_ whose sender and
    // logs the test reads.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_shell(headless_options()));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        register_ha_commands(registry_, shared_);
    }

    // The reply text, or the error text behind an "error: " mark.
    std::string call(const std::string& name, const std::string& arguments = "{}") {
        // An unregistered name returns "unknown" instead of an error, so a misspelled command name
        // shows up in the comparison. A successful reply is the command's JSON text, for example
        // "null" for no value or a quoted string.
        const auto* command = registry_.find(name);
        if (!command)
            return "unknown";
        auto reply = command->body(*app_, app::Arguments(arguments, name));
        return reply ? *reply : "error: " + reply.error().message();
    }
    // Drains whatever is queued without waiting, so each call returns only the commands sent since
    // the previous call.
    std::vector<HaCommand> messages() {
        std::vector<HaCommand> out;
        while (auto m = receiver_.try_receive())
            out.push_back(std::move(*m));
        return out;
    }
    // The feature's own log list, as get_logs returns it. It is kept apart from capture_, which
    // records log lines by target.
    std::vector<std::string> logs() { return shared_.logs->snapshot(); }
    // Moving receiver_ into a local that is destroyed at the end of the statement drops the
    // receiving end, after which the commands' sends fail with "channel closed".
    void close_channel() { auto gone = std::move(receiver_); }

    // Captures log records from construction on, so texts("app_lib") sees every line the commands
    // write during the test.
    log::ScopedCapture capture_;
    Runtime runtime_{2};
    HaShared shared_;
    Receiver<HaCommand> receiver_;
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
};

// Each known action sends exactly one command, and the command's variant index is compared with
// that of a sample of the matching alternative. Names are matched exactly: a different case, a
// trailing blank, another word or an empty name is refused with "Unknown action" and sends
// nothing. Every request, matched or not, still writes its "Confirming action" line.
TEST_F(HaCommandsTest, ConfirmedActionsBecomeTheirMessages) {
    struct Case {
        const char* action;
        std::size_t variant;
    };
    const Case cases[] = {
        {"shutdown", HaCommand(command::Shutdown{}).index()},
        {"restart", HaCommand(command::Restart{}).index()},
        {"lock", HaCommand(command::Lock{}).index()},
        {"sleep", HaCommand(command::Sleep{}).index()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("confirm_action", fmt::format(R"({{"action":"{}"}})", c.action)), "null") << c.action;
        auto sent = messages();
        ASSERT_EQ(sent.size(), 1u) << c.action;
        EXPECT_EQ(sent[0].index(), c.variant) << c.action;
    }
    // Names are compared exactly.
    for (const char* action : {"Shutdown", "shutdown ", "reboot", ""})
        EXPECT_EQ(call("confirm_action", fmt::format(R"({{"action":"{}"}})", action)),
                  fmt::format("error: Unknown action: {}", action));
    EXPECT_THAT(messages(), IsEmpty());
    EXPECT_THAT(capture_->texts("app_lib"), ElementsAre("Confirming action: shutdown", "Confirming action: restart",
                                                        "Confirming action: lock", "Confirming action: sleep",
                                                        "Confirming action: Shutdown", "Confirming action: shutdown ",
                                                        "Confirming action: reboot", "Confirming action: "));
}

// Lock, then Sleep while the lock's countdown runs: the first is kept, and
// the log and the log list say the second never showed, and why.
TEST_F(HaCommandsTest, ASecondCountdownIsNotShownAndSaysSo) {
    // The first countdown opens its window. The second is refused while that window is open, and
    // the same warning text goes to both the log and the log list. Only one window labelled
    // "countdown" exists afterwards.
    EXPECT_EQ(call("show_countdown_window", R"({"action":"lock","duration":10})"), "null");
    auto reply = call("show_countdown_window", R"({"action":"sleep","duration":10})");
    EXPECT_TRUE(reply.starts_with("error: Failed to create countdown window: ")) << reply;
    const std::string text = "Countdown for sleep not shown: the countdown of an earlier request is still open";
    EXPECT_TRUE(capture_->contains(log::Level::warn, "app_lib", text));
    EXPECT_THAT(logs(), ElementsAre(text));
    EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"countdown"});
}

// However the countdown ends, the log list says "Action cancelled" once when
// the action did not go on: a close by the window manager (Alt+F4) cancels as
// the page's Cancel does, a close after the page answered says nothing more.
TEST_F(HaCommandsTest, ACountdownClosedWithoutAnAnswerIsACancel) {
    // Closes of the countdown window are only handled once this watch is set up, so it runs before
    // any case opens a window.
    watch_countdown_window(*app_, shared_);
    *shared_.connection_status->lock() = {true, "Connected to Home Assistant"};
    struct Case {
        const char* how;
        const char* page_answer;  // before the window closes; none when empty
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"closed by the window manager", "", {"Action cancelled: lock"}},
        {"cancelled on the page", "cancel_action", {"Action cancelled: lock"}},
        {"confirmed on the page", "confirm_action", {}},
    };
    const std::string closed_line = "Cancelling action: lock (its countdown window was closed)";
    // For each case the list is cleared, and the count of earlier "closed" lines is remembered, so
    // only this case's closes are counted.
    for (const auto& c : cases) {
        shared_.logs->lock()->clear();
        const auto closes_before = std::ranges::count(capture_->texts("app_lib"), closed_line);
        ASSERT_EQ(call("show_countdown_window", R"({"action":"lock","duration":10})"), "null") << c.how;
        if (*c.page_answer) {
            ASSERT_EQ(call(c.page_answer, R"({"action":"lock"})"), "null") << c.how;
        }
        ASSERT_TRUE(shell_->request_close("countdown")) << c.how;
        // A countdown closed after it by the window manager: once its line is
        // listed, the first one's close has been handled.
        ASSERT_TRUE(testing::wait_until([&] { return !shell_->has_window("countdown"); })) << c.how;
        ASSERT_EQ(call("show_countdown_window", R"({"action":"sleep","duration":10})"), "null") << c.how;
        ASSERT_TRUE(shell_->request_close("countdown")) << c.how;
        // The size check also waits for the lock's own "Action cancelled" line when the case
        // expects one, so the comparison below runs only after both closes are handled.
        ASSERT_TRUE(testing::wait_until([&] {
            auto listed = logs();
            return std::ranges::find(listed, "Action cancelled: sleep") != listed.end() &&
                   listed.size() == c.listed.size() + 1;
        })) << c.how << ": " << ::testing::PrintToString(logs());
        auto listed = logs();
        std::erase(listed, "Action cancelled: sleep");
        EXPECT_EQ(listed, c.listed) << c.how;
        // Only a close with no earlier page answer writes the "closed" line; after cancel or
        // confirm on the page, the close adds none. The messages() call after this discards the
        // confirm command so that the next case starts with an empty queue.
        EXPECT_EQ(std::ranges::count(capture_->texts("app_lib"), closed_line) - closes_before,
                  *c.page_answer ? 0 : 1)
            << c.how;
        (void)messages();
    }
}

// A trigger needs the link. Without it the reply is an error, nothing is sent, and the refusal is
// listed; once the status's third field is set, the trigger is sent.
TEST_F(HaCommandsTest, TriggersAndCancelsAreLoggedOnlyWhenTheyHappen) {
    // Unlinked, a trigger is not sent, and the log list says so.
    EXPECT_EQ(call("send_trigger", R"({"trigger":"user_idle"})"), "error: Trigger not sent: Home Assistant is not linked");
    EXPECT_THAT(messages(), IsEmpty());
    EXPECT_THAT(logs(), ElementsAre("Trigger not sent: user_idle (Home Assistant is not linked)"));
    // Clearing the list here leaves only the entries from the linked part of the test for the
    // final comparison.
    shared_.logs->lock()->clear();
    *shared_.connection_status->lock() = {true, "Connected to Home Assistant", true};

    // Any trigger name is sent as it is, and the reply is a JSON string naming it.
    EXPECT_EQ(call("send_trigger", R"({"trigger":"not_a_sensor"})"), R"("Sent trigger: not_a_sensor")");
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<command::Trigger>(sent[0]));
    EXPECT_EQ(std::get<command::Trigger>(sent[0]).name, "not_a_sensor");
    // cancel_action accepts any text, even an empty one. It lists and logs the text and sends
    // nothing.
    EXPECT_EQ(call("cancel_action", R"({"action":""})"), "null");
    EXPECT_EQ(call("cancel_action", R"({"action":"Anything at all"})"), "null");
    EXPECT_THAT(messages(), IsEmpty()) << "a cancel tells nobody";

    // After the receiving end is dropped, both sends fail with "channel closed" and add nothing to
    // the log list. The final list therefore holds only the sent trigger and the two cancels,
    // while the log records still show each request started.
    close_channel();
    EXPECT_EQ(call("send_trigger", R"({"trigger":"user_active"})"), "error: Failed to send trigger: channel closed");
    EXPECT_EQ(call("confirm_action", R"({"action":"lock"})"), "error: Failed to send command: channel closed");
    EXPECT_THAT(logs(), ElementsAre("Trigger sent: not_a_sensor", "Action cancelled: ",
                                    "Action cancelled: Anything at all"));
    EXPECT_THAT(capture_->texts("app_lib"),
                ElementsAre("Sending trigger: user_idle", "Trigger not sent: user_idle (Home Assistant is not linked)",
                            "Sending trigger: not_a_sensor", "Cancelling action: ", "Cancelling action: Anything at all",
                            "Sending trigger: user_active", "Confirming action: lock"));
}

// The log list (get_logs, the Logs page) masks logins as the log files do.
TEST_F(HaCommandsTest, TheLogListMasksTheLoginsOfAddresses) {
    // Each login sample is given as a cancel action name, so the log list must show it in its
    // masked form, in the same order.
    std::vector<std::string> shown;
    for (const auto& login : testing::address_logins()) {
        EXPECT_EQ(call("cancel_action", nlohmann::json{{"action", login.text}}.dump()), "null");
        shown.push_back("Action cancelled: " + login.masked);
    }
    EXPECT_EQ(logs(), shown);
}

// soundPath and imagePath may be missing or null, and both read as absent. volume is read as a
// float, so the integer 1 is accepted. The log line shows the image path in debug form, with
// quotes and backslashes escaped, but not the sound path.
TEST_F(HaCommandsTest, ANotificationRequestGoesToTheCommandLoop) {
    struct Case {
        const char* arguments;
        Notification expected;
        const char* logged;
    };
    const Case cases[] = {
        {R"({"title":"Door","message":"Open","volume":1,"muted":false})",
         {"Door", "Open", std::nullopt, std::nullopt, 1.0f, false},
         "Showing notification: Door - Open (image: None, volume: 1, muted: false)"},
        {R"({"title":"Door","message":"Open","soundPath":null,"imagePath":null,"volume":0.5,"muted":false})",
         {"Door", "Open", std::nullopt, std::nullopt, 0.5f, false},
         "Showing notification: Door - Open (image: None, volume: 0.5, muted: false)"},
        {R"({"title":"A","message":"B","soundPath":"/s/bell.ogg","imagePath":"C:\\p \"q\".png","volume":0.75,"muted":true})",
         {"A", "B", "/s/bell.ogg", "C:\\p \"q\".png", 0.75f, true},
         R"(Showing notification: A - B (image: Some("C:\\p \"q\".png"), volume: 0.75, muted: true))"},
    };
    for (const auto& c : cases) {
        // Clearing the capture for each case leaves exactly the one log line this request writes.
        capture_->clear();
        EXPECT_EQ(call("show_notification", c.arguments), "null") << c.arguments;
        auto sent = messages();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<command::ShowNotification>(sent[0]));
        const auto& got = std::get<command::ShowNotification>(sent[0]).notification;
        EXPECT_EQ(got.title, c.expected.title);
        EXPECT_EQ(got.message, c.expected.message);
        EXPECT_EQ(got.sound_path, c.expected.sound_path);
        EXPECT_EQ(got.image_path, c.expected.image_path);
        EXPECT_EQ(got.volume, c.expected.volume);
        EXPECT_EQ(got.muted, c.expected.muted);
        EXPECT_THAT(capture_->texts("app_lib"), ElementsAre(c.logged));
    }

    // Arguments are read in order; the first bad one is named.
    EXPECT_EQ(call("show_notification", R"({"volume":"loud"})"),
              "error: invalid args `title` for command `show_notification`: command show_notification missing "
              "required key title");
    EXPECT_THAT(call("show_notification", R"({"title":"T","message":"M","volume":"loud","muted":false})"),
                ::testing::StartsWith("error: invalid args `volume` for command `show_notification`: "));
    // Neither refused request sent anything.
    EXPECT_THAT(messages(), IsEmpty());

    close_channel();
    EXPECT_EQ(call("show_notification", R"({"title":"T","message":"M","volume":1,"muted":false})"),
              "error: Failed to send notification command: channel closed");
}

// A profile is read and replied in its record JSON form: volume 0.333 goes in and 0.33 comes back.
// A second create with the same name is refused, and so is a profile that lacks the other fields.
// Of the commands sent, only one register and one unregister appear, in that order.
TEST_F(HaCommandsTest, ProfileCommandsReadAndReplyTheRecordsJsonForm) {
    EXPECT_EQ(call("get_notification_profiles"), "[]");
    const std::string bell =
        R"({"name":"bell","title":"Ding","message":"Door","sound_path":"/s/bell.ogg","image_path":null,)"
        R"("enabled":true,"volume":0.333,"muted":false})";
    EXPECT_EQ(call("create_notification_profile", R"({"profile":)" + bell + "}"), "null");
    EXPECT_EQ(call("get_notification_profiles"),
              R"([{"name":"bell","title":"Ding","message":"Door","sound_path":"/s/bell.ogg","image_path":null,)"
              R"("enabled":true,"volume":0.33,"muted":false}])");
    // The log shows sound_path in debug form, with Some and the quoted path.
    EXPECT_THAT(capture_->texts("app_lib"), ::testing::Contains(R"(Profile 'bell': sound_path = Some("/s/bell.ogg"))"));

    EXPECT_EQ(call("create_notification_profile", R"({"profile":)" + bell + "}"),
              R"(error: A profile named "bell" already exists)");
    EXPECT_THAT(call("create_notification_profile", R"({"profile":{"name":"x"}})"),
                ::testing::StartsWith("error: invalid args `profile` for command `create_notification_profile`: "));
    EXPECT_EQ(call("update_notification_profile", R"({"profile":)" + bell + "}"), "null");
    EXPECT_EQ(call("delete_notification_profile", R"({"name":"bell"})"), "null");
    EXPECT_EQ(call("get_notification_profiles"), "[]");

    std::vector<std::string> sent;
    for (auto& message : messages()) {
        if (auto* r = std::get_if<command::RegisterProfile>(&message))
            sent.push_back("register " + r->name);
        else if (auto* u = std::get_if<command::UnregisterProfile>(&message))
            sent.push_back("unregister " + u->name);
    }
    EXPECT_THAT(sent, ElementsAre("register bell", "unregister bell"));
}

}  // namespace
}  // namespace odb::ha
