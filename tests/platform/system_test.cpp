#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "platform/fs.hpp"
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

// What git would start as a remote helper: a program file in a PATH directory or in one of the
// extra directories (git's exec path), never a directory or a file that cannot run.
TEST(System, ProgramInstalledLooksOnPathAndInTheExtraDirectories) {
    auto lock = test::serial_lock();
    const test::TempDir dir;
    const auto on_path = dir / "on-path";
    const auto extra = dir / "extra";
    std::filesystem::create_directories(on_path);
    std::filesystem::create_directories(extra);
#ifdef _WIN32
    const std::string suffix = ".exe";
#else
    const std::string suffix;
#endif
    const auto program = [&](const std::filesystem::path& at, bool runnable) {
        ASSERT_TRUE(write_file(at, "#!/bin/sh\n").has_value());
        std::filesystem::permissions(at, runnable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    };
    program(on_path / ("git-remote-here" + suffix), true);
    program(extra / ("git-remote-extra" + suffix), true);
    std::filesystem::create_directories(on_path / ("git-remote-dir" + suffix));
#ifndef _WIN32
    program(on_path / "git-remote-noexec", false);
#endif
    const test::EnvGuard path("PATH", path_text_lossy(on_path));
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"git-remote-here", true},    {"git-remote-extra", true},    {"git-remote-dir", false},
        {"git-remote-noexec", false}, {"git-remote-nowhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(program_installed(c.name, {extra}), c.expected);
    }
    EXPECT_FALSE(program_installed("git-remote-extra", {}));
}

}  // namespace
}  // namespace vell::platform
