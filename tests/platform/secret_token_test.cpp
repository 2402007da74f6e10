/*
 * Checks the token helpers: random_token must give 64 lowercase hex characters that differ between
 * two calls, and constant_time_equal must be true only for identical text, false when one side is
 * a prefix of the other or empty.
 */
#include "platform/linux/secret_token.h"

#include <gtest/gtest.h>

namespace odb::platform {
namespace {

TEST(SecretTokenTest, TokensAreLongHexAndFresh) {
    auto first = random_token();
    auto second = random_token();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

TEST(SecretTokenTest, ComparisonNeedsTheWholeText) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace odb::platform
