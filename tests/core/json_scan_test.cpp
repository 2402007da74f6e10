/*
 * Checks the JSON scanner's kind_of, members, string_value and ascii, with nlohmann as the judge
 * of which texts are valid. Every text nlohmann accepts must be accepted with the same top-level
 * kind, and every text it refuses must be refused. This is tried on a fixed list, on randomly
 * mangled texts and on long integer arrays with one odd element. members splits an object into
 * decoded keys and raw value views into the text, string_value decodes a single string, and ascii
 * rewrites a text using only ASCII characters.
 */
#include "core/json_scan.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace odb::json_scan {
namespace {

// The shells used to parse every call with nlohmann; the scan must accept
// exactly what it accepted.
// nlohmann stops at a NUL byte as at the end of the input and takes what
// stands before it; a NUL can stand nowhere in JSON text (a fuzz find).
TEST(JsonScanTest, RefusesANulByteWhereverItStands) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NUL bytes in each string; the size is printed because the text
    // itself shows poorly.
    for (const auto& text : {"null\0`.0\0\x04\r\xe0"s, "{}\0"s, "[1\0]"s, "\"a\0\""s, "\0"s}) {
        EXPECT_FALSE(kind_of(text).has_value()) << text.size();
        EXPECT_FALSE(members(text).has_value()) << text.size();
    }
}

TEST(JsonScanTest, AcceptsWhatTheParserAccepts) {
    // Accepted and refused texts are mixed: each is judged by nlohmann's accept, not by where it
    // stands in the list.
    const std::string texts[] = {
        "{}", " { } ", "[]", "[ ]", "0", "-0", "1.5", "-1.5e+10", "1E-2", "1e5", "true", "false", "null",
        R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")", "\"\xc3\xa9\"",
        "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", R"({"a":[1,2,{"b":null}],"c":{"d":[[]]}})", " \t\r\n[1]\n",
        R"({"a":1,"a":2})",
        // Refused:
        "", " ", "{", "}", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "{'a':1}", "01", "1.",
        ".5", "-", "+1", "1e", "1e+", "0x10", "NaN", "Infinity", "tru", "nul", "True", R"("abc)", "\"a\nb\"",
        R"("\x41")", R"("\u12")", R"("\u12G4")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")",
        "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\xef\xbb\xbf{}",
        "[1] [2]", "{} x", R"({"a":1}})", "[[1]", "[1]]", R"({"a":[}])", "\x01", "[1\x00]",
        // Too large for a double (a fuzz find: nlohmann refuses them and threw on a message's id):
        "1e400", "-48E7888001092999986", "[" + std::string(400, '9') + "]",
    };
    for (const auto& text : texts) {
        const bool accepted = nlohmann::json::accept(text);
        EXPECT_EQ(kind_of(text).has_value(), accepted) << text;
        if (accepted) {
            const auto expected = nlohmann::json::parse(text);
            // Anything that is not an object, array, string, boolean or null is expected to be a
            // number.
            const Kind kind = expected.is_object()    ? Kind::object
                              : expected.is_array()   ? Kind::array
                              : expected.is_string()  ? Kind::string
                              : expected.is_boolean() ? Kind::boolean
                              : expected.is_null()    ? Kind::null
                                                      : Kind::number;
            EXPECT_EQ(kind_of(text), kind) << text;
        }
        const bool object = accepted && nlohmann::json::parse(text).is_object();
        // members succeeds only for an accepted object; arrays, scalars and refused texts all give
        // no value.
        EXPECT_EQ(members(text).has_value(), object) << text;
    }
}

TEST(JsonScanTest, AgreesWithTheParserOnMangledTexts) {
    const std::string seed = R"({"outputId":"cam-1","frameData":[0,12,255],"w":1.5e2,"t":"\u00e9\n","n":null,"b":[true,false]})";
    const std::string alphabet = "{}[],:\"\\ 0159.-+eEtrufalsn\xc3\xa9\xff";
    // A fixed seed makes every run produce the same texts, so a failure can be reproduced.
    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // One to three edits, each an insert, delete or replace of one character from the
        // alphabet. at may equal the size, which allows an insert at the end but skips a delete or
        // a replace.
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
            case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = alphabet[random() % alphabet.size()]; break;
            }
        }
        // ASSERT stops at the first disagreement, so only the first failing text is printed.
        ASSERT_EQ(kind_of(text).has_value(), nlohmann::json::accept(text)) << text;
    }
}

// Arrays of plain integers are checked sixteen bytes at a time: every kind
// of element that ends such a run, at every place in it, is judged as the
// parser judges it.
TEST(JsonScanTest, LongIntegerArraysAgreeWithTheParserWhateverStandsWhere) {
    std::mt19937 random(11);
    std::vector<std::string> elements;
    for (int i = 0; i < 40; ++i)
        elements.push_back(std::to_string(random() % (i % 3 == 0 ? 100000 : 256)));
    // Each odd element is put at every one of the forty places, 19 times 40 texts, so it falls at
    // each offset within a sixteen-byte run.
    const std::string odd_ones[] = {"01", "00", "-0", "-7", " 7", "7 ", "\n7", "1.5", "1e2", "", "0", "true",
                                    "\"1\"", "[1]", "{}", "+1", "1,", "\x01", "\xff"};
    for (const auto& odd : odd_ones)
        for (std::size_t at = 0; at < elements.size(); ++at) {
            std::string text = R"({"frameData":[)";
            for (std::size_t i = 0; i < elements.size(); ++i)
                text += (i ? "," : "") + (i == at ? odd : elements[i]);
            text += "]}";
            EXPECT_EQ(kind_of(text).has_value(), nlohmann::json::accept(text)) << text;
            // An accepted text here is always an object, so members must agree with accept as
            // well.
            EXPECT_EQ(members(text).has_value(), nlohmann::json::accept(text)) << text;
        }
}

TEST(JsonScanTest, MembersKeepTheirValuesAsWrittenAndTheirKeysRead) {
    const std::string text = R"( {"token" : "t\u0030k", "args":{ "frameData": [1,  2,3] , "x":1.0 },"na\u006de":"get_logs","id":7} )";
    auto found = members(text);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 4u);
    EXPECT_EQ((*found)[0].key, "token");
    EXPECT_EQ((*found)[0].value, R"("t\u0030k")");
    EXPECT_EQ(string_value((*found)[0].value), "t0k");
    EXPECT_EQ((*found)[1].key, "args");
    // Spaces inside the value are kept and those around it dropped.
    EXPECT_EQ((*found)[1].value, R"({ "frameData": [1,  2,3] , "x":1.0 })");
    EXPECT_EQ((*found)[2].key, "name");
    EXPECT_EQ((*found)[3].value, "7");
    EXPECT_EQ((*found)[0].kind, Kind::string);
    EXPECT_EQ((*found)[1].kind, Kind::object);
    EXPECT_EQ((*found)[3].kind, Kind::number);
    // A view into the text itself: nothing was copied or rewritten.
    EXPECT_EQ((*found)[1].value.data(), text.data() + text.find("{ \"frameData\""));

    EXPECT_EQ(members("{}")->size(), 0u);
    EXPECT_EQ(string_value(R"("a\"b")"), "a\"b");
    // string_value takes only a whole string with nothing after it; a trailing space or a number
    // gives no value.
    EXPECT_FALSE(string_value(R"("a" )"));
    EXPECT_FALSE(string_value("7"));
}

TEST(JsonScanTest, DeepNestingNeedsNoStack) {
    const std::size_t depth = 1'000'000;
    // A million nested arrays must scan without recursion; removing the last bracket leaves one
    // array unclosed, so the text is refused.
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(kind_of(text), Kind::array);
    text.pop_back();
    EXPECT_FALSE(kind_of(text));
}

TEST(JsonScanTest, AsciiEscapesEveryOtherCharacterAndKeepsTheValue) {
    const std::string text = "{\"t\":\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 <\\/script>\",\"n\":1e-7}";
    const std::string escaped = ascii(text);
    EXPECT_EQ(escaped, R"({"t":"caf\u00e9 \u2028 \ud83d\ude00 <\/script>","n":1e-7})");
    // Parsing both texts yields the same value.
    EXPECT_EQ(nlohmann::json::parse(escaped), nlohmann::json::parse(text));
    EXPECT_EQ(ascii("[1,2]"), "[1,2]");
}

}  // namespace
}  // namespace odb::json_scan
