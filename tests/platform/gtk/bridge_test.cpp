#include "platform/gtk/bridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace odb::platform::gtk {
namespace {

TEST(PageAddress, RoutesLiveUnderOurOriginAndAbsoluteAddressesStay) {
    // A route with a leading slash, one without it and one with a query all resolve under the app
    // origin, with the query kept as written.
    EXPECT_EQ(page_address("/"), "orvanta://app/");
    EXPECT_EQ(page_address("/toast?title=Hi%20there&message=x"), "orvanta://app/toast?title=Hi%20there&message=x");
    EXPECT_EQ(page_address("countdown?action=lock"), "orvanta://app/countdown?action=lock");
    // Addresses that already have a scheme pass through unchanged, whether they are file or http
    // addresses.
    EXPECT_EQ(page_address("file:///opt/odb/assets/splash.html"), "file:///opt/odb/assets/splash.html");
    EXPECT_EQ(page_address("http://127.0.0.1:1984/stream.html"), "http://127.0.0.1:1984/stream.html");
}

TEST(PageAddress, OnlyOurOriginCountsAsOurs) {
    // The page's own query string may hold another address and the page still counts as ours.
    EXPECT_TRUE(is_own_page("orvanta://app/"));
    EXPECT_TRUE(is_own_page("orvanta://app/stream?url=http://x"));
    // The host must be exactly app: a longer host, another host on the same scheme, and our origin
    // appearing inside another address's path all fail.
    EXPECT_FALSE(is_own_page("orvanta://app.example.com/"));
    EXPECT_FALSE(is_own_page("orvanta://file/home/user/a.png"));
    EXPECT_FALSE(is_own_page("http://127.0.0.1:1984/orvanta://app/"));
    EXPECT_FALSE(is_own_page("about:blank"));
}

TEST(BridgeMessage, ReadsAWellFormedCall) {
    auto message = parse_bridge_message(
        R"({"token":"t0k","id":"abc:7","kind":"invoke","name":"get_logs","args":{"a":1}})", "t0k");
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->id, "abc:7");
    EXPECT_EQ(message->kind, MessageKind::invoke);
    EXPECT_EQ(message->name, "get_logs");
    EXPECT_EQ(message->arguments, R"({"a":1})");

    // An integer id is accepted too; a call with no args gets the empty object "{}".
    auto without_arguments = parse_bridge_message(R"({"token":"t0k","id":3,"kind":"shell","name":"minimize"})", "t0k");
    ASSERT_TRUE(without_arguments);
    EXPECT_EQ(without_arguments->kind, MessageKind::shell);
    EXPECT_EQ(without_arguments->arguments, "{}");
}

TEST(BridgeMessage, RefusesWrongTokensAndMalformedCalls) {
    // In order, these fail for a wrong token, no token, a non-string token, no id, a fractional
    // id, an unknown kind, no name, array args, a JSON value that is not an object, and text that
    // is not JSON.
    const char* calls[] = {
        R"({"token":"other","id":1,"kind":"invoke","name":"x"})",
        R"({"id":1,"kind":"invoke","name":"x"})",
        R"({"token":1,"id":1,"kind":"invoke","name":"x"})",
        R"({"token":"t0k","kind":"invoke","name":"x"})",
        R"({"token":"t0k","id":1.5,"kind":"invoke","name":"x"})",
        R"({"token":"t0k","id":1,"kind":"eval","name":"x"})",
        R"({"token":"t0k","id":1,"kind":"invoke"})",
        R"({"token":"t0k","id":1,"kind":"invoke","name":"x","args":[1]})",
        R"("t0k")",
        "not json",
    };
    for (const char* call : calls)
        EXPECT_FALSE(parse_bridge_message(call, "t0k")) << call;
    // An empty expected token never matches an empty one sent.
    EXPECT_TRUE(parse_bridge_message(R"({"token":"","id":1,"kind":"invoke","name":"x"})", "").has_value());
}

TEST(BridgeMessage, NamesWhatIsWrongWithAMessage) {
    struct Case {
        std::string message;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"not json", "the message is not a JSON object"},
        {R"({"token":"t0k","id":1,"kind":"invoke","name":"x","args":{"a":1})", "the message is not a JSON object"},
        {R"([{"token":"t0k"}])", "the message is not a JSON object"},
        {R"({"token":"other","id":1,"kind":"invoke","name":"x"})", "the message carries no valid token"},
        {R"({"token":"t0k","id":[1],"kind":"invoke","name":"x"})", "the message has no call id"},
        {R"({"token":"t0k","id":1,"kind":7,"name":"x"})", "the message has no kind"},
        {R"({"token":"t0k","id":1,"kind":"eval","name":"x"})", R"(unknown message kind "eval")"},
        {R"({"token":"t0k","id":1,"kind":"invoke","name":5})", "the message has no name"},
        {R"({"token":"t0k","id":1,"kind":"invoke","name":"x","args":"{}"})", "the message's arguments are not an object"},
        {R"({"token":"t0k","id":1,"kind":"invoke","name":"x","args":[1]})", "the message's arguments are not an object"},
    };
    for (const auto& [text, reason] : cases) {
        auto message = parse_bridge_message(text, "t0k");
        ASSERT_FALSE(message) << text;
        EXPECT_EQ(message.error().message(), reason) << text;
    }
}

TEST(BridgeMessage, HandsTheArgumentsOnAsWritten) {
    // The spacing, the number written as 1.0e3 and the non-ASCII text must all come back byte for
    // byte, so the arguments are cut from the message text rather than rebuilt from parsed values.
    const std::string arguments = R"({ "frameData" : [0, 255,1],"w":1.0e3, "t":"caf\u00e9 é" })";
    auto message = parse_bridge_message(
        R"({"args":)" + arguments + R"(,"token":"t0\u006b","kind":"invoke","id":"d:1","name":"send_virtual_frame"})",
        "t0k");
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->arguments, arguments);
    EXPECT_EQ(message->name, "send_virtual_frame");
    EXPECT_EQ(message->id, "d:1");

    // As a parser would have it: null is no arguments, and the last of a key given twice counts.
    auto null_arguments = parse_bridge_message(
        R"({"token":"t0k","id":1,"kind":"invoke","name":"a","name":"b","args":null})", "t0k");
    ASSERT_TRUE(null_arguments);
    EXPECT_EQ(null_arguments->name, "b");
    EXPECT_EQ(null_arguments->arguments, "{}");
}

TEST(BridgeScripts, KeepTextsInsideTheirLiterals) {
    const std::string script = reply_script("id:1", false, json_string("bad \"quote\" </script>\u2028 é"));
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_NE(script.find(R"(\"quote\")"), std::string::npos);
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
    EXPECT_NE(script.find("\\u00e9"), std::string::npos);
    EXPECT_EQ(event_script("shell:moved", R"({"x":1})"),
              R"(window.__ODB__ && window.__ODB__.event("shell:moved", {"x":1});)");
    // A command's reply goes in as it wrote it, but for what is not ASCII.
    EXPECT_EQ(reply_script(7, true, "{\"b\":1.0,\"a\":\"\xe2\x80\xa8\"}"),
              R"(window.__ODB__ && window.__ODB__.reply(7, true, {"b":1.0,"a":"\u2028"});)");

    // The label and the token replace their placeholders as quoted script strings, with the
    // label's quote escaped, and no placeholder text is left behind.
    const std::string user_script = bridge_user_script("toast_\"1", "abc");
    EXPECT_NE(user_script.find(R"(const label = "toast_\"1";)"), std::string::npos);
    EXPECT_NE(user_script.find(R"(const token = "abc";)"), std::string::npos);
    EXPECT_EQ(user_script.find("__ODB_LABEL__"), std::string::npos);
    EXPECT_EQ(user_script.find("__ODB_TOKEN__"), std::string::npos);
}


}  // namespace
}  // namespace odb::platform::gtk
