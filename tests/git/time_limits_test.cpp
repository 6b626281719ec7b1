// The test build's control of the git time limits: a shortened limit lasts its new length only
// while the test holds it, and touches no other limit.
#include "common/support/time_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace vell::git {
namespace {

using std::chrono::milliseconds;

TEST(TimeLimits, AShortenedLimitLastsItsNewLengthOnlyWhileHeld) {
    const auto stretch = test::limit_stretch();
    ASSERT_GE(stretch, 1);
    EXPECT_EQ(in_force(LIMIT_SYNC_STEP), LIMIT_SYNC_STEP * stretch);
    {
        const test::ShorterLimit shorter(LIMIT_SYNC_STEP, milliseconds(700));
        EXPECT_EQ(in_force(LIMIT_SYNC_STEP), milliseconds(700) * stretch);
        EXPECT_EQ(in_force(LIMIT_REBASE_ABORT), LIMIT_REBASE_ABORT * stretch);
        EXPECT_EQ(in_force(LIMIT_PRUNE), LIMIT_PRUNE * stretch);
    }
    EXPECT_EQ(in_force(LIMIT_SYNC_STEP), LIMIT_SYNC_STEP * stretch);
}

TEST(TimeLimits, ALimitShortenedTwiceAtOnceIsAMistakeOfTheTest) {
    const test::ShorterLimit first(LIMIT_SYNC_STEP, milliseconds(700));
    std::optional<test::ShorterLimit> second;
    EXPECT_THROW(second.emplace(LIMIT_SYNC_STEP, milliseconds(300)), std::logic_error);
    EXPECT_EQ(in_force(LIMIT_SYNC_STEP), milliseconds(700) * test::limit_stretch());
}

}  // namespace
}  // namespace vell::git
