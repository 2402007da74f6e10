/*
 * Checks that guarded runs a body, catches anything it throws and logs an error under app_lib. The
 * message is the label, a colon and the exception text, or unknown exception for a throw that is
 * not a standard exception. guarded_value returns the body's value, or the fallback on a throw.
 */
#include "core/guarded.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"

namespace odb {
namespace {

TEST(GuardedTest, AThrowingBodyIsLoggedAndTheCallerGoesOn) {
    struct Case {
        std::function<void()> body;
        std::string logged;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("name is not a string"); }, "bridge message: name is not a string"},
        {[] { throw 42; }, "bridge message: unknown exception"},
        {[] {}, ""},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps one case's records out of the next.
        log::ScopedCapture capture;
        guarded("bridge message", c.body);
        if (c.logged.empty())
            EXPECT_TRUE(capture->records().empty());
        else
            EXPECT_TRUE(capture->contains(log::Level::error, "app_lib", c.logged)) << c.logged;
    }
}

TEST(GuardedTest, AValueForCIsTheBodysOrTheFallbackWhenItThrows) {
    log::ScopedCapture capture;
    EXPECT_EQ(guarded_value<int>("source", -1, [] { return 7; }), 7);
    EXPECT_EQ(guarded_value<int>("source", -1, []() -> int { throw std::logic_error("broken"); }), -1);
    EXPECT_TRUE(capture->contains(log::Level::error, "app_lib", "source: broken"));
}

}  // namespace
}  // namespace odb
