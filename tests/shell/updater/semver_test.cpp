/*
 * Checks parse_semantic_version and compare_precedence. It uses a list in strictly ascending
 * precedence, shows that build metadata and a leading v carry no weight, and gives a set of
 * strings the parser must refuse with a message quoting each one.
 */
#include "shell/updater/semver.h"

#include <gtest/gtest.h>

namespace odb::updater {
namespace {

// Parses text that must be valid. On failure it records the failure and returns a default version
// so the comparison still runs.
SemanticVersion version(std::string_view text) {
    auto parsed = parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SemanticVersion{});
}

// The ordering example of semver.org, plus numbers that only compare right as numbers.
TEST(SemanticVersionTest, OrdersByPrecedence) {
    const char* ascending[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.2.0",      "1.10.0",       "2.0.0",
        "10.0.0",
    };
    // Each neighbouring pair is compared both ways, so a result that is merely not-less still
    // fails. beta.2 before beta.11, and 1.2.0 before 1.10.0, hold only if numeric parts compare as
    // numbers rather than as text.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_EQ(compare_precedence(version(ascending[i]), version(ascending[i + 1])), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_precedence(version(ascending[i + 1]), version(ascending[i])), std::strong_ordering::greater)
            << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(SemanticVersionTest, BuildMetadataAndALeadingVCarryNoWeight) {
    EXPECT_EQ(compare_precedence(version("1.2.3+build.5"), version("1.2.3")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(version("v1.2.3"), version("1.2.3")), std::strong_ordering::equal);
    // to_string drops the v but keeps the pre-release and the build metadata.
    EXPECT_EQ(version("v1.2.3-rc.1+abc").to_string(), "1.2.3-rc.1+abc");
}

TEST(SemanticVersionTest, RefusesWhatIsNoSemanticVersion) {
    // Covers missing or extra parts, leading zeros, empty or invalid pre-release and build parts,
    // surrounding spaces and signs. It also covers a number too large for the parser and an
    // upper-case V, which is refused where a lower-case v is accepted.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                             "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "a.b.c", "-1.2.3", "1.2.-3",
                             "99999999999999999999.0.0", "V1.2.3"}) {
        auto parsed = parse_semantic_version(text);
        ASSERT_FALSE(parsed) << '"' << text << '"';
        EXPECT_EQ(parsed.error().message(), "\"" + std::string(text) + "\" is not a semantic version");
    }
}

}  // namespace
}  // namespace odb::updater
