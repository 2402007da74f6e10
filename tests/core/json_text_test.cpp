#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace odb::json_text {
namespace {

TEST(JsonNumberTest, ShortestRoundTripWithAPointOrAnExponent) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {1e-7, "1e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1920.0, "1920.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-6, "1.5e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345e20, "1.2345e20"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(JsonNumberTest, FloatsTakeTheirOwnShortestDigits) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.29f, "0.29"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {1e-7f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(JsonNumberTest, RandomDoublesReadBackExactly) {
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        std::string text = number(value);
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        double back = 0;
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

TEST(JsonWriteTest, CompactAndPrettyLayouts) {
    OrderedJson value = OrderedJson::object();
    value["b"] = 1;
    value["a"] = OrderedJson::array({1.0, nullptr, true, "x"});
    value["empty_list"] = OrderedJson::array();
    value["empty_object"] = OrderedJson::object();
    value["nested"] = OrderedJson::object({{"n", -3}});
    EXPECT_EQ(write(value, Layout::compact).value(),
              R"({"b":1,"a":[1.0,null,true,"x"],"empty_list":[],"empty_object":{},"nested":{"n":-3}})");
    EXPECT_EQ(write(value, Layout::pretty).value(),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": [\n"
              "    1.0,\n"
              "    null,\n"
              "    true,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"nested\": {\n"
              "    \"n\": -3\n"
              "  }\n"
              "}");
}

TEST(JsonWriteTest, StringEscapesAndBadUtf8) {
    OrderedJson text = std::string("q\" b\\ \n\r\t\b\f \x01\x1f \x7f caf\xC3\xA9 \xF0\x9F\x8E\xA5");
    EXPECT_EQ(write(text, Layout::compact).value(),
              "\"q\\\" b\\\\ \\n\\r\\t\\b\\f \\u0001\\u001f \x7f caf\xC3\xA9 \xF0\x9F\x8E\xA5\"");

    OrderedJson bad = std::string("ab\xFF\xC3");
    auto failed = write(bad, Layout::pretty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid UTF-8 byte at index 2: 0xFF");
    EXPECT_EQ(write(bad, Layout::compact, BadText::replace).value(), "\"ab\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonParseStrictTest, RefusesWhatTheLenientParserLetsThrough) {
    const char* refused[] = {
        "\xEF\xBB\xBF{}",                 // byte-order mark
        R"({"a":1,"a":2})",               // duplicate key
        R"({"x":[{"k":1,"k":1}]})",       // duplicate key further in
        "{} x",                           // text after the value
        "",                               // nothing at all
        "{\"a\":\"\xFF\"}",               // not UTF-8
    };
    for (const char* text : refused)
        EXPECT_FALSE(parse_strict(text)) << text;

    auto parsed = parse_strict(" {\"a\": [1, 2.5, {\"b\": null}], \"c\": {\"a\": 1}}\r\n\t ");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, SortedJson::parse(R"({"a":[1,2.5,{"b":null}],"c":{"a":1}})"));
    // The same key in two objects is no duplicate.
    EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
}

}  // namespace
}  // namespace odb::json_text
