/*
 * Runs each shared address-login sample through mask_url_credentials. The test checks the exact
 * masked text, that no listed password is left in it, and that masking it a second time changes
 * nothing.
 */
#include "core/url_credentials.h"

#include <gtest/gtest.h>

#include "support/address_logins.h"

namespace odb {
namespace {

TEST(UrlCredentials, EveryLoginIsMaskedAndNoOtherTextIsLost) {
    for (const auto& [text, masked, passwords] : testing::address_logins()) {
        const auto result = mask_url_credentials(text);
        EXPECT_EQ(result, masked) << text;
        for (const auto& password : passwords)
            EXPECT_EQ(result.find(password), std::string::npos) << text;
        // Masked text stays as it is.
        EXPECT_EQ(mask_url_credentials(result), result) << text;
    }
}

}  // namespace
}  // namespace odb
