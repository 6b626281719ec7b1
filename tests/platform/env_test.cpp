#include "platform/env.hpp"

#include <gtest/gtest.h>

#include "common/support/serial_lock.hpp"

namespace vell::platform {
namespace {

constexpr const char* NAME = "VELL_PLATFORM_ENV_TEST";

TEST(Env, SetGetAndRemove) {
    auto lock = test::serial_lock();
    ASSERT_TRUE(env_remove(NAME));
    EXPECT_EQ(env_var(NAME).error(), EnvError::NotPresent);

    ASSERT_TRUE(env_set(NAME, "value with spaces and caf\xC3\xA9"));
    EXPECT_EQ(env_var(NAME), "value with spaces and caf\xC3\xA9");
    ASSERT_TRUE(env_set(NAME, ""));
    EXPECT_EQ(env_var(NAME), "");  // empty is present, not absent

    ASSERT_TRUE(env_remove(NAME));
    EXPECT_EQ(env_var(NAME).error(), EnvError::NotPresent);
    EXPECT_TRUE(env_remove(NAME));  // removing what is not there is fine
}

TEST(Env, NamesThatCannotBeVariablesAreRejected) {
    auto lock = test::serial_lock();
    for (std::string_view name : {std::string_view(""), std::string_view("A=B")}) {
        EXPECT_FALSE(env_set(name, "x")) << name;
        EXPECT_FALSE(env_remove(name)) << name;
        EXPECT_FALSE(env_var(name)) << name;
    }
}

#ifndef _WIN32
TEST(Env, ValueThatIsNotUtf8IsReportedAsNotUnicode) {
    auto lock = test::serial_lock();
    ASSERT_TRUE(env_set(NAME, "bad \xFF byte"));
    EXPECT_EQ(env_var(NAME).error(), EnvError::NotUnicode);
    ASSERT_TRUE(env_remove(NAME));
}
#endif

}  // namespace
}  // namespace vell::platform
