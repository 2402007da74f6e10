#include "platform/gtk/bridge.h"

#include <gtest/gtest.h>

namespace odb::platform::gtk {
namespace {

TEST(PageAddress, RoutesLiveUnderOurOriginAndAbsoluteAddressesStay) {
    EXPECT_EQ(page_address("/"), "orvanta://app/");
    EXPECT_EQ(page_address("/toast?title=Hi%20there&message=x"), "orvanta://app/toast?title=Hi%20there&message=x");
    EXPECT_EQ(page_address("countdown?action=lock"), "orvanta://app/countdown?action=lock");
    EXPECT_EQ(page_address("file:///opt/odb/assets/splash.html"), "file:///opt/odb/assets/splash.html");
    EXPECT_EQ(page_address("http://127.0.0.1:1984/stream.html"), "http://127.0.0.1:1984/stream.html");
}

TEST(PageAddress, OnlyOurOriginCountsAsOurs) {
    EXPECT_TRUE(is_own_page("orvanta://app/"));
    EXPECT_TRUE(is_own_page("orvanta://app/stream?url=http://x"));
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
    EXPECT_EQ(message->arguments, nlohmann::json({{"a", 1}}));

    auto without_arguments = parse_bridge_message(R"({"token":"t0k","id":3,"kind":"shell","name":"minimize"})", "t0k");
    ASSERT_TRUE(without_arguments);
    EXPECT_EQ(without_arguments->kind, MessageKind::shell);
    EXPECT_EQ(without_arguments->arguments, nlohmann::json::object());
}

TEST(BridgeMessage, RefusesWrongTokensAndMalformedCalls) {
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

TEST(BridgeScripts, KeepTextsInsideTheirLiterals) {
    const std::string script = reply_script("id:1", false, "bad \"quote\" </script>\u2028 é");
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_NE(script.find(R"(\"quote\")"), std::string::npos);
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
    EXPECT_NE(script.find("\\u00e9"), std::string::npos);
    EXPECT_EQ(event_script("shell:moved", {{"x", 1}}),
              R"(window.__ODB__ && window.__ODB__.event("shell:moved", {"x":1});)");

    const std::string user_script = bridge_user_script("toast_\"1", "abc");
    EXPECT_NE(user_script.find(R"(const label = "toast_\"1";)"), std::string::npos);
    EXPECT_NE(user_script.find(R"(const token = "abc";)"), std::string::npos);
    EXPECT_EQ(user_script.find("__ODB_LABEL__"), std::string::npos);
    EXPECT_EQ(user_script.find("__ODB_TOKEN__"), std::string::npos);
}


}  // namespace
}  // namespace odb::platform::gtk
