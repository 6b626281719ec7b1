#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "platform/utf8.hpp"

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

TEST(System, MachineNameFallsBackFromComputerNameToHostName) {
    auto lock = test::serial_lock();
    std::string host = "unknown";
    if (auto name = host_name()) {
        const auto trimmed = trim_unicode_whitespace(*name);
        if (!trimmed.empty()) host = std::string(trimmed);
    }
    struct Case {
        std::optional<std::string> computer_name;
        std::string expected;
    };
    const Case cases[] = {
        {"WS-0042", "WS-0042"},
        {" spaced\nname ", " spaced\nname "},  // unchanged; the stamp takes its first line
        {"", host},
        {std::nullopt, host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.computer_name ? "[" + *c.computer_name + "]" : "unset");
        test::EnvGuard guard("COMPUTERNAME", c.computer_name);
        EXPECT_EQ(machine_name(), c.expected);
    }
}

}  // namespace
}  // namespace vell::platform
