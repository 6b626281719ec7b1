#pragma once
// What every store test starts from: the shared home (common/support/store_home.hpp), and a few
// ways to look at the result with plain git.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/support/fake_git.hpp"
#include "common/support/files.hpp"
#include "common/support/store_home.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace vell::test {

// git -C dir args..., expected to succeed; its standard output without the final line feed.
inline std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    auto result = git_in(dir, args);
    EXPECT_EQ(result.exit_code, 0) << "git failed: " << result.err;
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// A fake git body that records its arguments like FakeGit::RECORD_AND_RUN_REAL, then runs `body`.
inline std::string recording(const std::string& body) {
    const std::string record_and_run = FakeGit::RECORD_AND_RUN_REAL;
    return record_and_run.substr(0, record_and_run.find('\n') + 1) + body;
}

// The same for fake git rules: the arguments are recorded first.
inline FakeGit::Rules recording(const FakeGit::Rules& rules) {
    return FakeGit::Rules{"record\n" + rules.text};
}

// Every recorded call runs in `dir`: "-C" and the directory come first, whatever follows.
inline void expect_run_in(const std::vector<std::vector<std::string>>& calls,
                          const std::string& dir) {
    for (const auto& call : calls) {
        ASSERT_GE(call.size(), 2u);
        EXPECT_EQ(call[0], "-C") << testing::PrintToString(call);
        EXPECT_EQ(call[1], dir) << testing::PrintToString(call);
    }
}

// How many of the recorded invocations carry the argument `sub` anywhere.
inline std::size_t calls_of(const std::vector<std::vector<std::string>>& calls,
                            const std::string& sub) {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
        return std::find(c.begin(), c.end(), sub) != c.end();
    }));
}

// A home of its own with the agent "vintu"'s worktree made: `wt`.
struct AgentWorktreeFixture : testing::Test {
    StoreHome h;
    std::filesystem::path wt;

    void SetUp() override {
        auto made = tracked::ensure_worktree("vintu");
        ASSERT_TRUE(made) << made.error();
        wt = *made;
    }
};

}  // namespace vell::test
