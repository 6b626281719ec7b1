// One agent on two machines: the files the agent reads hold both machines' work, not only the
// history. Each test drives the vell built for tests in two homes against one bare remote.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "agent_work_home.hpp"

namespace vell::test {
namespace {

const std::vector<std::string> SYNC_PULL = {"sync-pull", "--agent", AGENT_ID};
const std::string MEMORY = "memory.md";

class TwoMachines : public testing::Test {
  protected:
    void SetUp() override {
        first_.join(remote_.url());
        first_.write(MEMORY, base_);
        ASSERT_TRUE(first_.commit("base", {MEMORY}));
        second_.join(remote_.url());
        second_.vell_ok(SYNC_PULL);
        ASSERT_EQ(second_.read(MEMORY), base_);
    }

    // Both machines and the remote hold `expected` as the agent's current file.
    void expect_everywhere(const std::string& expected) {
        first_.vell_ok(SYNC_PULL);
        second_.vell_ok(SYNC_PULL);
        EXPECT_EQ(remote_.file(MEMORY), expected) << "the remote's current file";
        EXPECT_EQ(first_.read(MEMORY), expected) << "the first machine's file";
        EXPECT_EQ(second_.read(MEMORY), expected) << "the second machine's file";
    }

    std::string base_ = "# memory\nfirst fact\n";
    Remote remote_;
    Machine first_;
    Machine second_;
};

TEST_F(TwoMachines, CommittedAppendsToOneFileKeepBothLines) {
    first_.append(MEMORY, "learnt on the first machine\n");
    ASSERT_TRUE(first_.commit("first", {MEMORY}));
    second_.append(MEMORY, "learnt on the second machine\n");
    ASSERT_TRUE(second_.commit("second", {MEMORY}));

    expect_everywhere(base_ + "learnt on the first machine\nlearnt on the second machine\n");
}

TEST_F(TwoMachines, AnUncommittedAppendMeetsTheRemotesAppend) {
    second_.append(MEMORY, "a draft on the second machine\n");
    first_.append(MEMORY, "learnt on the first machine\n");
    ASSERT_TRUE(first_.commit("first", {MEMORY}));

    second_.vell_ok(SYNC_PULL);
    const std::string merged =
        base_ + "learnt on the first machine\na draft on the second machine\n";
    EXPECT_EQ(second_.read(MEMORY), merged) << "the remote's line arrives beside the draft";
    ASSERT_TRUE(second_.commit("second", {MEMORY}));

    expect_everywhere(merged);
}

// Both machines make a file of one name; one commits it, the other's is not committed yet when
// the first one's arrives. Both are additions: the agent's next commit keeps the other's lines.
TEST_F(TwoMachines, AFileBothMadeHoldsBothWhenOneIsNotCommittedYet) {
    const std::string plan = "plan.md";
    second_.write(plan, "the second machine's plan\n");
    first_.write(plan, "the first machine's plan\n");
    ASSERT_TRUE(first_.commit("first", {plan}));

    second_.vell_ok(SYNC_PULL);
    const std::string both = "the first machine's plan\nthe second machine's plan\n";
    EXPECT_EQ(second_.read(plan), both);
    ASSERT_TRUE(second_.commit("second", {plan}));

    first_.vell_ok(SYNC_PULL);
    EXPECT_EQ(remote_.file(plan), both);
    EXPECT_EQ(first_.read(plan), both);
}

TEST_F(TwoMachines, ALineBothRewroteIsNamedWithTheOtherVersion) {
    const std::string theirs = "# memory\nfirst fact, as the first machine has it\n";
    const std::string mine = "# memory\nfirst fact, as the second machine has it\n";
    first_.write(MEMORY, theirs);
    ASSERT_TRUE(first_.commit("first", {MEMORY}));
    second_.write(MEMORY, mine);
    const auto committed = second_.vell({"commit", AGENT_ID, "-m", "second", "--", MEMORY});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;

    // The line names the file and the command that shows what is no longer in it.
    const std::regex pointer("show ([0-9a-f]{7,40}):" + MEMORY);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(committed.err, found, pointer)) << committed.err;
    EXPECT_NE(committed.err.find(AGENT_ID), std::string::npos) << committed.err;
    EXPECT_EQ(second_.git({"show", found[1].str() + ":" + MEMORY}) + "\n", theirs);

    const auto status = second_.vell({"sync", "status"});
    EXPECT_NE(status.out.find(MEMORY), std::string::npos) << status.out;
    EXPECT_TRUE(std::regex_search(status.out, pointer)) << status.out;

    expect_everywhere(mine);
}

}  // namespace
}  // namespace vell::test
