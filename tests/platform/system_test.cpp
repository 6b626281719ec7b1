#include "platform/system.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace vell::platform {
namespace {

TEST(System, CurrentDirIsTheProcessWorkingDirectory) {
    const auto dir = current_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, std::filesystem::current_path());
}

#ifndef _WIN32
TEST(System, HostNameIsTheKernelNodeName) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const std::string node = names.nodename;
    if (node.empty()) {
        EXPECT_EQ(host_name(), std::nullopt);
    } else {
        EXPECT_EQ(host_name(), node);
    }
}
#endif

}  // namespace
}  // namespace vell::platform
