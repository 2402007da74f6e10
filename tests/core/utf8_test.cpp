#include "core/utf8.h"

#include <gtest/gtest.h>

namespace odb::utf8 {
namespace {

using namespace std::string_literals;

TEST(Utf8Test, EachMaximalInvalidSubpartBecomesOneReplacementCharacter) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"a\xE2\x82"s "b", "a\uFFFD"s "b"},             // three-byte sequence cut after two
        {"\xE2\x82", "\uFFFD"},                          // ... at the end
        {"\xF0\x9F\x98"s "x", "\uFFFDx"},                // four-byte sequence cut after three
        {"\xF0\x9F", "\uFFFD"},
        {"\xF0", "\uFFFD"},
        {"\xC3"s "A", "\uFFFD"s "A"},                    // two-byte sequence cut after one
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC"},        // a cut one, then a whole one
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\U0001F600"},
        {"\x80\xBF", "\uFFFD\uFFFD"},                    // lone continuation bytes
        {"\xC0\xAF", "\uFFFD\uFFFD"},                    // overlong: C0 starts nothing
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},          // overlong three-byte form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},          // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF5\xFF", "\uFFFD\uFFFD"},
        {"a\0b"s, "a\0b"s},                              // NUL is text
        {"\0"s, "\0"s},
        {"\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600"},
        {"", ""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(lossy(test.bytes), test.text) << ::testing::PrintToString(test.bytes);
}

TEST(Utf8Test, SequenceStillRefusesWhatLossyReplaces) {
    EXPECT_EQ(sequence("\xE2\x82", 0), 0u);
    EXPECT_EQ(sequence("\xE2\x82\xAC", 0), 3u);
    char32_t code = 0;
    EXPECT_EQ(sequence("x\xF0\x9F\x98\x80", 1, &code), 4u);
    EXPECT_EQ(code, U'\U0001F600');
    EXPECT_EQ(sequence("\xED\xA0\x80", 0), 0u);
}

}  // namespace
}  // namespace odb::utf8
