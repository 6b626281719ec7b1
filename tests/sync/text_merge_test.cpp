/*
 * Drives merge_text through a real or scripted git and checks how it settles a three-way merge of
 * base, remote and agent texts. The fixture supplies a worktree and a scratch path, and its merge
 * helper passes both along with the three texts. Table-driven tests then compare the merged bytes,
 * the flag for lost remote lines and the state of the scratch directory afterwards. Further tests
 * cover very many regions, sides that are refused, unwritable scratch files and bad answers from
 * git, while looks_binary is checked directly without the fixture.
 */
#include "common/sync/text_merge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_repos.hpp"
#include "common/support/fake_git.hpp"
#include "common/sync/pull_cycle.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

namespace fs = std::filesystem;
using test::FakeGit;

// A worktree to run git in and a scratch directory of the merge's own beside it.
class TextMergeTest : public testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees the
        // two paths while they are still empty.
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
        // Only the path is named here; nothing is created, which is why scratch_empty also accepts
        // a directory that does not exist.
        scratch_ = repos_.root() / "scratch" / "merge";
    }

    // The result has three outcomes: an error, a value holding an empty optional when the texts
    // are not merged, and a value holding a TextMerge. All three texts are plain strings, so
    // swapping two arguments compiles; keep the order base, remote, agent.
    std::expected<std::optional<TextMerge>, git::GitRunError> merge(const std::string& base,
                                                                    const std::string& remote,
                                                                    const std::string& agent) {
        // Each call gets a fresh Deadline, so the rows of a table do not share one time allowance.
        return merge_text(wt_, scratch_, base, remote, agent, Deadline(cycle_limit()));
    }

    bool scratch_empty() const { return !fs::exists(scratch_) || fs::is_empty(scratch_); }

    test::AgentRepos repos_;
    fs::path wt_;
    fs::path scratch_;
};

// The texts are C strings and end at their first NUL, so inputs containing a NUL cannot be rows
// here and have a test with sized strings.
struct Case {
    const char* name;
    const char* base;
    const char* remote;
    const char* agent;
    const char* merged;
    // True when a line the remote wrote is missing from the result. If the remote merely removed a
    // line the agent rewrote, it has no text to lose and the flag stays false.
    bool remote_lines_dropped;
};

// Regions are separated by unchanged base lines. From "a b", the remote's "a2 b" and the agent's
// "a b2" touch, so they form one region, the agent's text wins and a2 is lost. With an unchanged b
// between them, as in "a b c" to "A b c" and "a b C", both changes stay. A last line without a
// line feed gains one when something follows it: "x", "x r" and "x q" give "x r q", with only q
// left unterminated.
const Case CASES[] = {
    // Both only added at one place: both stay, the remote's first.
    {"both appended a line", "a\n", "a\nr\n", "a\nq\n", "a\nr\nq\n", false},
    {"both inserted between the same lines", "a\nz\n", "a\nr1\nr2\nz\n", "a\nq\nz\n",
     "a\nr1\nr2\nq\nz\n", false},
    {"both created the file", "", "r1\nr2\n", "q1\n", "r1\nr2\nq1\n", false},
    {"both created the file with the same first and last lines", "", "# T\nr\nend\n",
     "# T\nq\nend\n", "# T\nr\nq\nend\n", false},
    {"the agent added what the remote added and more", "a\n", "a\nr\n", "a\nr\nq\n", "a\nr\nq\n",
     false},
    // One side kept the base's lines and added around them, the other rewrote them.
    {"the remote added before a line the agent rewrote", "x\n", "y\nx\n", "z\n", "y\nz\n", false},
    {"the agent added after a line the remote rewrote", "x\n", "z\n", "x\nw\n", "z\nw\n", false},
    {"the remote added around lines the agent removed", "a\nx\nb\n", "a\np\nx\nn\nb\n", "a\nb\n",
     "a\np\nn\nb\n", false},
    {"the agent added after a line the remote removed", "a\nx\n", "a\n", "a\nx\nw\n", "a\nw\n",
     false},
    {"an addition the rewrite already holds stands once", "x\n", "y\nx\n", "y\nz\n", "y\nz\n",
     false},
    // Both kept the base's lines and added around them.
    {"both added before and after the same line", "x\n", "r1\nx\nr2\n", "a1\nx\na2\n",
     "r1\na1\nx\nr2\na2\n", false},
    // Both rewrote the same lines: the agent's.
    {"both rewrote a line", "a\nx\nb\n", "a\nR\nb\n", "a\nA\nb\n", "a\nA\nb\n", true},
    {"the agent removed a line the remote rewrote", "a\nx\nb\n", "a\nR\nb\n", "a\nb\n", "a\nb\n",
     true},
    {"the remote removed a line the agent rewrote", "a\nx\nb\n", "a\nb\n", "a\nA\nb\n", "a\nA\nb\n",
     false},
    {"changes to touching lines are one region", "a\nb\n", "a2\nb\n", "a\nb2\n", "a\nb2\n", true},
    {"a rewrite the agent made too is not dropped", "a\ny\nz\nw\n", "a\nY\nz\nw\n", "a\nY\nZ\nw\n",
     "a\nY\nZ\nw\n", false},
    // Identical changes and changes apart.
    {"both made the same change", "a\nx\nb\n", "a\nY\nb\n", "a\nY\nb\n", "a\nY\nb\n", false},
    {"changes apart both stay", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n", false},
    {"nothing changed", "", "", "", "", false},
    // Lines that look like conflict markers are text like any other.
    {"marker lines in all three, both appended",
     "<<<<<<< remote\n||||||| base\n=======\n>>>>>>> agent\n",
     "<<<<<<< remote\n||||||| base\n=======\n>>>>>>> agent\nr\n",
     "<<<<<<< remote\n||||||| base\n=======\n>>>>>>> agent\nq\n",
     "<<<<<<< remote\n||||||| base\n=======\n>>>>>>> agent\nr\nq\n", false},
    {"long marker runs added by both", "a\n", "a\n<<<<<<<<<<<<\n||||||||||||||\n",
     "a\n============\n>>>>>>>>>>>>>>>>\n",
     "a\n<<<<<<<<<<<<\n||||||||||||||\n============\n>>>>>>>>>>>>>>>>\n", false},
    {"marker lines rewritten by both", "=======\n", "<<<<<<<<\n", ">>>>>>>>>>\n", ">>>>>>>>>>\n",
     true},
    // A missing final line feed is each side's own.
    {"both appended to a text without a final line feed", "x", "x\nr", "x\nq", "x\nr\nq", false},
    {"both appended lines with line feeds to one without", "x", "x\nr\n", "x\nq\n", "x\nr\nq\n",
     false},
    {"the agent's appended last line has no line feed", "x\n", "x\nr\n", "x\nq", "x\nr\nq", false},
    {"the remote's appended line is no longer last", "x\n", "x\nr", "x\nq\n", "x\nr\nq\n", false},
    {"the remote dropped the final line feed, the agent changed the start", "a\nb\nc\n", "a\nb\nc",
     "A\nb\nc\n", "A\nb\nc", false},
    {"the agent added the final line feed, the remote changed the start", "a\nb\nc", "A\nb\nc",
     "a\nb\nc\n", "A\nb\nc\n", false},
    {"both rewrote a last line without a line feed", "a\nx", "a\nR", "a\nA", "a\nA", true},
    {"the agent removed the last line, the remote dropped its line feed", "a\nb\n", "a\nb", "a\n",
     "a\n", false},
    {"both appended to a CRLF text without a final line end", "x\r\ny", "x\r\ny\r\nr",
     "x\r\ny\r\nq", "x\r\ny\r\nr\r\nq", false},
    {"both created a file without a final line feed", "", "r", "q", "r\nq", false},
};

TEST_F(TextMergeTest, EachRegionIsSettledByTheRule) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto merged = merge(c.base, c.remote, c.agent);
        // Both ASSERTs must precede the dereferences below; a failure ends the whole test, so
        // later rows do not run.
        ASSERT_TRUE(merged.has_value()) << git::debug_form(merged.error());
        ASSERT_TRUE(merged->has_value()) << "text taken for binary";
        EXPECT_EQ((*merged)->text, c.merged);
        EXPECT_EQ((*merged)->remote_lines_dropped, c.remote_lines_dropped);
        // The rows share one fixture and so one scratch directory; a leftover file would still be
        // there for the next row.
        EXPECT_TRUE(scratch_empty()) << "scratch files left behind";
    }
}

// merge-file counts conflicts only up to 127; beyond that the regions are still all settled.
TEST_F(TextMergeTest, MoreRegionsThanGitCountsAreAllSettled) {
    std::string base, remote, agent, expected;
    for (int i = 0; i < 150; ++i) {
        const auto n = std::to_string(i);
        // The unchanged "keep" line splits the rewrites into 150 regions; without it they would
        // touch and collapse into one.
        base += "line " + n + "\nkeep " + n + "\n";
        remote += "remote " + n + "\nkeep " + n + "\n";
        agent += "agent " + n + "\nkeep " + n + "\n";
    }
    // The last region is an addition by both, the others rewrites.
    remote += "r-end\n";
    agent += "a-end\n";
    // The 6 is the length of "a-end\n": the agent's ending is cut off, then put back behind the
    // remote's, since additions by both keep the remote's first.
    expected = agent.substr(0, agent.size() - 6) + "r-end\na-end\n";
    auto merged = merge(base, remote, agent);
    ASSERT_TRUE(merged.has_value()) << git::debug_form(merged.error());
    ASSERT_TRUE(merged->has_value());
    EXPECT_EQ((*merged)->text, expected);
    // One flag covers the whole text: the 150 rewrites lose remote lines, though the last region
    // keeps its own.
    EXPECT_TRUE((*merged)->remote_lines_dropped);
}

TEST(LooksBinary, ANulByteCountsOnlyInTheFirstEightThousandBytes) {
    struct BinaryCase {
        const char* name;
        std::string bytes;
        bool binary;
    };
    // NUL strings need an explicit length or an appended character, because a bare literal would
    // stop at the NUL. After 7999 letters the NUL sits at index 7999, the last one examined; after
    // 8000 it is just outside.
    const BinaryCase cases[] = {
        {"empty", "", false},
        {"plain text", "a\nb\n", false},
        {"NUL first", std::string("\0a", 2), true},
        {"NUL as the 8,000th byte", std::string(7999, 'a') + '\0', true},
        {"NUL as the 8,001st byte", std::string(8000, 'a') + '\0', false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_binary(c.bytes), c.binary) << c.name;
    }
}

// A binary or oversized side is not merged: the caller keeps the agent's.
TEST_F(TextMergeTest, BinaryOrOversizedSidesAreNotMerged) {
    // The length 5 counts a, line feed, NUL, b and line feed; without it the string would end
    // after two bytes and be ordinary text.
    const std::string nul("a\n\0b\n", 5);
    const std::string big(TEXT_MERGE_MAX_BYTES + 1, 'a');
    struct SideCase {
        const char* name;
        std::string base, remote, agent;
    };
    const SideCase cases[] = {
        {"binary base", nul, "a\n", "b\n"},          {"binary remote", "a\n", nul, "b\n"},
        {"binary agent", "a\n", "b\n", nul},         {"remote over the limit", "a\n", big, "b\n"},
        {"agent over the limit", "a\n", "b\n", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge(c.base, c.remote, c.agent);
        ASSERT_TRUE(merged.has_value()) << git::debug_form(merged.error());
        // Refusing to merge is a successful call with an empty optional, distinct from the error
        // checked just above.
        EXPECT_FALSE(merged->has_value());
    }
    // At the limit a side is still text.
    const std::string at_limit = std::string(TEXT_MERGE_MAX_BYTES - 2, 'a') + "\n\n";
    // The remote is TEXT_MERGE_MAX_BYTES - 2 letters plus two line feeds, exactly the limit. The
    // expected result is two bytes longer, so the limit applies to the sides and not to the merged
    // text.
    auto merged = merge("", at_limit, "b\n");
    ASSERT_TRUE(merged.has_value()) << git::debug_form(merged.error());
    ASSERT_TRUE(merged->has_value());
    EXPECT_EQ((*merged)->text, at_limit + "b\n");
}

TEST_F(TextMergeTest, AScratchFileThatCannotBeWrittenIsAnError) {
    // The scratch directory's place is taken by a file.
    fs::create_directories(scratch_.parent_path());
    ASSERT_TRUE(platform::write_file(scratch_, "in the way").has_value());
    auto blocked = merge("a\n", "a\nr\n", "a\nq\n");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, git::GitRunError::Kind::Io);
    // The blocking file has to go before a directory can be created at the same path.
    fs::remove(scratch_);
    // The directory is there, one of its files' places taken by a directory.
    fs::create_directories(scratch_ / "text-agent" / "inside");
    // The "inside" entry keeps text-agent a non-empty directory, which a plain file removal cannot
    // clear out of the way.
    auto held = merge("a\n", "a\nr\n", "a\nq\n");
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().kind, git::GitRunError::Kind::Io);
    // scratch_empty would be false here because of the planted directory, so the check is that no
    // text-remote file remains after the failure.
    EXPECT_FALSE(fs::exists(scratch_ / "text-remote"));
}

// A git that fails, or whose answer does not hold the regions it counted, is the error, never
// "cannot merge".
TEST_F(TextMergeTest, AFailedOrUnreadableMergeIsAnError) {
    struct GitCase {
        const char* name;
        // In these literals "\n" ends a rule line, while "\\n" reaches the rules as a backslash
        // and an n.
        const char* rules;
    };
    // A small positive exit status from merge-file is a conflict count, so "exit 1" promises one
    // region. The last two rows break that promise: one prints no markers at all, the other opens
    // a region and never closes it.
    const GitCase cases[] = {
        {"merge-file failed", "when any=merge-file\nerr error: broken\\n\nexit 255\nend\nreal\n"},
        {"killed", "when any=merge-file\nexit 137\nend\nreal\n"},
        {"count without regions", "when any=merge-file\nout a\\nr\\n\nexit 1\nend\nreal\n"},
        {"region without its end",
         "when any=merge-file\nout <<<<<<< remote\\nr\\n||||||| base\\n\nexit 1\nend\nreal\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is built before the merge and lives for one row, so each row runs under its own
        // rules.
        FakeGit fake(FakeGit::Rules{c.rules});
        auto merged = merge("a\n", "a\nr\n", "a\nq\n");
        ASSERT_FALSE(merged.has_value());
        // Output that contradicts its count is reported with the same kind as an outright failure.
        EXPECT_EQ(merged.error().kind, git::GitRunError::Kind::NonZero);
        EXPECT_TRUE(scratch_empty()) << "scratch files left behind";
    }
}

}  // namespace
}  // namespace vell::sync
