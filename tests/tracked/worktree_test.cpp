/*
 * Drives materialize_worktree, ensure_worktree, salvage_worktree and check_worktree_owner against
 * temporary homes and compares what is left on disk, in git and on standard error. Most cases
 * provision a worktree, put the home into some awkward state (deleted directory, files in the way,
 * links, a stale lock, a second home), then call again and check the result. A fake git either
 * records the calls or makes a chosen command fail or hang. Its rules match by argument position:
 * store commands start with "-C", the seed and "--git-dir=.", so $4 is the git command and $5 its
 * first argument.
 */
#include "common/tracked/worktree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/git/quoting.hpp"
#include "common/support/fake_git.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/salvage.hpp"
#include "common/tracked/store.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "tracked/store_fixture.hpp"

namespace vell::tracked {

using namespace vell::git;
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::read_text;
using test::StoreHome;
using test::write_text;
using Calls = std::vector<std::vector<std::string>>;

TEST(Worktree, RejectedIdsCreateNothingAtAll) {
    // An id becomes both a directory name and part of a branch name, so these cover path
    // separators, dots, white space, bytes outside ASCII, reserved device names in mixed letter
    // case, and a length one past the maximum.
    const std::string rejected[] = {
        "", ".", "..", "a b", "a/b", "../x", "a\\b", "\xc3\xa9", "caf\xc3\xa9", "a.b", "a\nb",
        // Windows devices, whatever the platform: a store is synced to Windows machines too.
        "CON", "con", "Prn", "aUX", "NUL", "COM1", "com9", "LPT1", "lPt9",
        // Past Windows' path limits once it is a worktree with files in it.
        std::string(AGENT_ID_MAX_LENGTH + 1, 'a')};
    for (const auto& id : rejected) {
        SCOPED_TRACE("id " + quoted_form(id));
        StoreHome h;
        // In place before the first call, so that an empty record at the end shows the id was
        // refused before git was started at all, not merely before git succeeded.
        test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
        const auto expected = StoreError::invalid_id(id);

        auto agent = materialize_worktree(WorktreeKind::Agent, id);
        ASSERT_FALSE(agent);
        EXPECT_EQ(agent.error(), expected);
        // The project kind goes through the same check and must give the identical error, although
        // its branch and directory differ from the agent's.
        auto project = materialize_worktree(WorktreeKind::Project, id);
        ASSERT_FALSE(project);
        EXPECT_EQ(project.error(), expected);
        auto ensured = ensure_worktree(id);
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), expected);

        // Checked after all three calls: the refusal must come before the store is bootstrapped,
        // since even an empty seed directory would make this fail.
        EXPECT_TRUE(fs::is_empty(h.home())) << "the home holds something";
        EXPECT_TRUE(fake.invocations().empty());
    }
}

// One kind of worktree with the two places where it shows: its directory below the tracked root
// and the full branch name, prefix included. For the id "Ab-9_z" an agent gets "agents" and
// "a-Ab-9_z".
struct KindCase {
    WorktreeKind kind;
    const char* dir;
    const char* branch;
};

// GoogleTest finds this by its name and signature and prints the directory in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* out) {
    *out << c.dir;
}

class WorktreeKinds : public testing::TestWithParam<KindCase> {};

TEST_P(WorktreeKinds, FirstCallAddsWorktreeOnNewBranchFromMainAndSecondCallAddsNothing) {
    StoreHome h;
    // Upper and lower case letters, a digit, a hyphen and an underscore in one id: all of them
    // must be accepted and reach the path and the branch unchanged.
    const std::string id = "Ab-9_z";
    const auto expected = h.tracked() / GetParam().dir / id;

    test::FakeGit first_run(test::FakeGit::RECORD_AND_RUN_REAL);
    auto made = materialize_worktree(GetParam().kind, id);
    // Copied right after the call, so that the git commands of the checks below cannot become part
    // of the list.
    const auto calls = first_run.invocations();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, expected);
    EXPECT_TRUE(fs::exists(expected / ".git"));
    EXPECT_EQ(git_ok(expected, {"rev-parse", "--abbrev-ref", "HEAD"}), GetParam().branch);
    // A new branch starts at the seed commit, so both names resolve to the same commit until
    // something is committed in the worktree.
    EXPECT_EQ(git_ok(expected, {"rev-parse", "HEAD"}), git_ok(h.seed(), {"rev-parse", "main"}));

    ASSERT_FALSE(calls.empty());
    // The home is fresh, so the seeding commands come first and just the last call is compared.
    // The path is relative to the seed, because "-C" makes git run there: "../agents/Ab-9_z" lands
    // next to the seed directory.
    EXPECT_EQ(calls.back(),
              (std::vector<std::string>{"-C", h.seed_text(), "--git-dir=.", "worktree", "add",
                                        std::string("../") + GetParam().dir + "/" + id, "-b",
                                        GetParam().branch, "refs/heads/main"}));

    test::FakeGit second_run(test::FakeGit::RECORD_AND_RUN_REAL);
    auto again = materialize_worktree(GetParam().kind, id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, expected);
    const std::vector<std::string> prune{"-C", h.seed_text(), "--git-dir=.", "worktree", "prune"};
    // The list is exact: for a worktree that exists, the call costs two prunes and no add. Any
    // further git command on this path, even a harmless one, fails the test.
    EXPECT_EQ(second_run.invocations(), (Calls{prune, prune}));
}

// The directory doubles as the test name suffix, so it must stay unique among the cases and hold
// nothing that GoogleTest refuses in a name.
INSTANTIATE_TEST_SUITE_P(Kinds, WorktreeKinds,
                         testing::Values(KindCase{WorktreeKind::Agent, "agents", "a-Ab-9_z"},
                                         KindCase{WorktreeKind::Project, "projects", "p-Ab-9_z"}),
                         [](const auto& tp) { return std::string(tp.param.dir); });

TEST(Worktree, DirectoryDeletedByHandComesBackOnItsBranch) {
    StoreHome h;
    auto made = ensure_worktree("vintu");
    ASSERT_TRUE(made) << made.error();
    write_text(*made / "notes.md", "kept on the branch\n");
    ASSERT_TRUE(commit_files(*made, {"notes.md"}, "notes", std::chrono::seconds(5)));
    // The branch now has a commit beyond the seed's. If the worktree came back on a branch made
    // anew from main, HEAD would differ from this tip.
    const auto tip = git_ok(*made, {"rev-parse", "HEAD"});
    // Removes just the checked-out files. The branch stays in the seed, and so does git's
    // registration of the worktree, which now points to a missing directory.
    fs::remove_all(*made);

    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto back = ensure_worktree("vintu");
    const auto err = testing::internal::GetCapturedStderr();
    const auto calls = fake.invocations();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, h.worktree("vintu"));
    // There were no files in the way, so nothing was salvaged and the user is told nothing.
    EXPECT_EQ(err, "");
    EXPECT_EQ(git_ok(*back, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vintu");
    EXPECT_EQ(git_ok(*back, {"rev-parse", "HEAD"}), tip);
    EXPECT_EQ(read_text(*back / "notes.md"), "kept on the branch\n");

    // How it gets there is the store's business; that it runs in the seed and never makes the
    // agent's branch anew or forces anything over it is not.
    ASSERT_FALSE(calls.empty());
    test::expect_run_in(calls, h.seed_text());
    for (const auto& call : calls) {
        // Whole arguments are compared and letter case counts, so a plain "-b" is allowed: git
        // refuses it when the branch exists, whereas "-B" would reset the branch to the start
        // point and lose the tip.
        for (const char* overwrite : {"-B", "--force", "-f", "reset", "branch"}) {
            EXPECT_EQ(std::find(call.begin(), call.end(), overwrite), call.end())
                << testing::PrintToString(call);
        }
    }
}

// On a case-insensitive file system "bob" after "Bob" found Bob's ".git" and handed out Bob's
// directory: two agents in one branch. Stores travel between machines, so a new id that differs
// from an existing worktree or branch only in letter case is refused everywhere.
TEST(Worktree, IdsThatDifferOnlyInLetterCaseNeverShareAWorktree) {
    const struct {
        const char* name;
        const char* left;  // what the store holds of "Bob": a worktree, or only its branch
    } cases[] = {
        {"worktree", "worktree"},
        {"branch whose worktree was deleted", "branch"},
        {"branch packed by git", "packed branch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome h;
        auto bob = ensure_worktree("Bob");
        ASSERT_TRUE(bob) << bob.error();
        write_text(*bob / "notes.md", "Bob's\n");
        ASSERT_TRUE(commit_files(*bob, {"notes.md"}, "Bob's notes", std::chrono::seconds(5)));
        const auto tip = git_ok(*bob, {"rev-parse", "HEAD"});
        // Both branch cases drop the directory and then git's registration of it, so the ref a-Bob
        // is the sole trace of the id left in the store.
        if (std::string(c.left) != "worktree") {
            fs::remove_all(*bob);
            git_ok(h.seed(), {"worktree", "prune"});
        }
        // Packing moves the ref from its own file under refs/heads into packed-refs, so a search
        // that looked at loose ref files alone would miss Bob here.
        if (std::string(c.left) == "packed branch") git_ok(h.seed(), {"pack-refs", "--all"});

        // None of these is the stored spelling, and each must be refused with the same
        // explanation, whether it differs in one letter or in all three.
        for (const char* other : {"bob", "BOB", "bOb"}) {
            SCOPED_TRACE(other);
            auto refused = ensure_worktree(other);
            ASSERT_FALSE(refused) << "handed out " << *refused;
            EXPECT_EQ(refused.error().kind, StoreError::Kind::WorktreeFailed);
            EXPECT_NE(refused.error().display().find("differs only in letter case"),
                      std::string::npos)
                << refused.error().display();
        }
        // The refusals must not have touched Bob's branch; the tip taken before them is still what
        // it points to.
        EXPECT_EQ(git_ok(h.seed(), {"rev-parse", "a-Bob"}), tip);
        // Bob itself still gets its worktree back, on its own branch.
        auto again = ensure_worktree("Bob");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(read_text(*again / "notes.md"), "Bob's\n");
    }
}

// A store that already holds both spellings (made on a case-sensitive file system before the
// rule) keeps working for both.
TEST(Worktree, AStoreThatAlreadyHoldsBothSpellingsKeepsWorking) {
    StoreHome h;
    ASSERT_TRUE(ensure_worktree("Bob"));
    // The second spelling is added with git directly, since ensure_worktree would refuse a new
    // "bob" next to "Bob". This builds the state the rule itself no longer lets arise.
    const auto added =
        test::git_in(h.seed(), {"worktree", "add", "-q", "../agents/bob", "-b", "a-bob", "main"});
    if (added.exit_code != 0 || !fs::exists(h.worktree("Bob") / ".git")) {
        GTEST_SKIP() << "this file system keeps one spelling only: " << added.err;
    }
    // A file system that ignores letter case may resolve both names to one directory. Then there
    // are no two worktrees to tell apart, and the loop below would prove nothing.
    if (fs::equivalent(h.worktree("Bob"), h.worktree("bob"))) {
        GTEST_SKIP() << "this file system keeps one spelling only";
    }
    for (const char* id : {"Bob", "bob"}) {
        auto made = ensure_worktree(id);
        ASSERT_TRUE(made) << id << ": " << made.error();
        // Each spelling must lead to its own branch; being handed the other's worktree would show
        // here as the wrong name.
        EXPECT_EQ(git_ok(*made, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-" + std::string(id));
    }
}

TEST(Worktree, RefusalWithoutKnownTextIsWorktreeFailedWithGitsText) {
    StoreHome h;
    ASSERT_TRUE(ensure_store());
    // Recording comes before the failing rule, so the refused add is still counted. The message
    // has nothing about an existing branch or directory, and is therefore passed on whole, with
    // its final line feed.
    test::FakeGit fake(test::recording(test::FakeGit::Rules{
        "when $4=worktree $5=add\nerr fatal: disk on fire\\n\nexit 128\nend\nreal"}));
    auto made = ensure_worktree("vintu");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), StoreError::worktree_failed("fatal: disk on fire\n"));
    // A single add: neither the fallback without "-b" nor the salvage is tried when git's text
    // gives no reason for them.
    EXPECT_EQ(test::calls_of(fake.invocations(), "add"), 1u);
}

// Hangs are told apart by which add ran into the limit.
struct HangCase {
    // `rules` decides which add hangs, and `text` is the whole error expected for it, so a wrong
    // label for the add fails the comparison.
    const char* name;
    const char* rules;  // of the fake git
    const char* text;
};

void PrintTo(const HangCase& c, std::ostream* out) {
    *out << c.name;
}

class WorktreeAddHang : public testing::TestWithParam<HangCase> {};

TEST_P(WorktreeAddHang, IsGitFailedNamingTheAdd) {
    StoreHome h;
    // Seeded with the real git before the fake is installed, so the time measured below holds no
    // seeding commands.
    ASSERT_TRUE(ensure_store());
    test::FakeGit fake(test::FakeGit::Rules{GetParam().rules});
    const auto started = std::chrono::steady_clock::now();
    auto made = ensure_worktree("vintu");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), StoreError::git_failed(GetParam().text));
    // Two adds and three prunes, each at its limit at most: a hang must not stretch any of them.
    EXPECT_LT(took, 2 * in_force(LIMIT_WORKTREE_ADD) + 3 * in_force(LIMIT_PRUNE) +
                        std::chrono::seconds(1));
}

// In "First" any add sleeps, so the one with "-b" runs into the limit. In "Fallback" the path is
// $6 and "-b" is $7: the first add is refused at once because the branch exists, and the second,
// made without "-b", falls through to the sleeping rule.
INSTANTIATE_TEST_SUITE_P(
    Adds, WorktreeAddHang,
    testing::Values(HangCase{"First", "when $4=worktree $5=add\nsleep 10000\nend\nreal",
                             "worktree add timed out"},
                    HangCase{"Fallback",
                             "when $4=worktree $5=add $7=-b\n"
                             "err fatal: a branch named 'a-vintu' already exists\\n\n"
                             "exit 128\n"
                             "end\n"
                             "when $4=worktree $5=add\nsleep 10000\nend\n"
                             "real",
                             "worktree add (fallback) timed out"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A branch whose tree holds info.json, notes/branch.md and shared.md, with its worktree gone.
struct SalvageFixture : test::AgentWorktreeFixture {
    void SetUp() override {
        AgentWorktreeFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the code below would go on with an empty `wt` and write relative to the current
        // directory.
        if (HasFatalFailure()) return;
        // The three files play different parts later: info.json collides with a user's file,
        // notes/ with a user's directory, and shared.md has no counterpart and must come from the
        // branch.
        write_text(wt / "info.json", "{\"from\":\"branch\"}");
        write_text(wt / "notes" / "branch.md", "branch notes\n");
        write_text(wt / "shared.md", "branch shared\n");
        ASSERT_TRUE(commit_files(wt, {"info.json", "notes/branch.md", "shared.md"}, "seed files",
                                 std::chrono::seconds(5)));
        fs::remove_all(wt);
    }

    // The aside directories next to the worktree, by name.
    std::vector<std::string> asides() const {
        // Directory iteration has no fixed order, so the tests check that there is exactly one
        // name before they use the first.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(wt.parent_path())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("vintu.salvage-")) names.push_back(name);
        }
        return names;
    }
};

// Where the user and the branch both have a file, the user's version ends up in the worktree;
// files that just the branch has are checked out as usual.
TEST_F(SalvageFixture, PrePopulatedDirectoryIsMaterializedAndEveryEntryRestored) {
    // Writing here makes the directory again without a ".git", so it is a plain directory that
    // blocks git's add rather than a worktree.
    write_text(wt / "a.txt", "mine\n");
    write_text(wt / "info.json", "{\"from\":\"user\"}");

    testing::internal::CaptureStderr();
    auto made = ensure_worktree("vintu");
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, wt);

    EXPECT_TRUE(fs::exists(wt / ".git"));
    EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vintu");
    EXPECT_EQ(read_text(wt / "a.txt"), "mine\n");
    EXPECT_EQ(read_text(wt / "info.json"), "{\"from\":\"user\"}");
    EXPECT_EQ(read_text(wt / "shared.md"), "branch shared\n");
    EXPECT_EQ(read_text(wt / "notes" / "branch.md"), "branch notes\n");
    // With a.txt and info.json both moved back, the aside directory is empty and must be gone. The
    // message below counts these two top-level entries.
    EXPECT_TRUE(asides().empty());
    EXPECT_EQ(err, "tracked: salvaged pre-populated " + platform::path_text_lossy(wt) +
                       " (moved aside, materialized worktree, restored 2 entries)\n");
}

TEST_F(SalvageFixture, SubdirectoryThatCannotBeRestoredStaysAside) {
    write_text(wt / "a.txt", "mine\n");
    // The branch has a notes/ directory too. Entries are restored as a whole and directories are
    // not merged, so this one cannot take the place of the checked-out one.
    write_text(wt / "notes" / "mine.md", "my notes\n");

    // Read on both sides of the call, so that the stamp in the directory's name can be bounded
    // without knowing the exact second at which it was taken.
    const auto before = vellery::utc_now();
    testing::internal::CaptureStderr();
    auto made = ensure_worktree("vintu");
    const auto err = testing::internal::GetCapturedStderr();
    const auto after = vellery::utc_now();
    ASSERT_TRUE(made) << made.error();

    const auto names = asides();
    ASSERT_EQ(names.size(), 1u);
    const auto stamp = names[0].substr(std::string("vintu.salvage-").size());
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}T[0-9]{6}"))) << stamp;
    // Taken at some second of the call, which may span several on a loaded machine; the
    // stamps compare in time order as text.
    EXPECT_LE(vellery::compact_utc_stamp(before), stamp);
    EXPECT_GE(vellery::compact_utc_stamp(after), stamp);
    const auto aside = wt.parent_path() / names[0];

    EXPECT_EQ(read_text(wt / "a.txt"), "mine\n");
    EXPECT_EQ(read_text(wt / "notes" / "branch.md"), "branch notes\n");
    EXPECT_FALSE(fs::exists(wt / "notes" / "mine.md"));
    EXPECT_EQ(read_text(aside / "notes" / "mine.md"), "my notes\n");
    // What was restored has been moved, not copied: a.txt exists in the worktree and no longer in
    // the aside directory.
    EXPECT_FALSE(fs::exists(aside / "a.txt"));

    const auto source = platform::path_text_lossy(aside / "notes");
    const auto destination = platform::path_text_lossy(wt / "notes");
    const auto restore_failed =
        "tracked: salvage failed to restore " + source + " -> " + destination + ": ";
    // Position 0 means the output begins with this text. The system's own reason follows it and
    // differs between platforms, so it is left out of the comparison.
    EXPECT_EQ(err.find(restore_failed), 0u) << err;
    EXPECT_NE(
        err.find(" (continuing)\ntracked: salvaged pre-populated " + platform::path_text_lossy(wt) +
                 " (moved aside, materialized worktree, restored 1 entries)\n"),
        std::string::npos)
        << err;
    // Two line feeds mean one line for the failed entry and one for the summary, which counts just
    // a.txt as restored.
    EXPECT_EQ(test::count_of(err, "\n"), 2u) << err;
}

TEST_F(SalvageFixture, FailedAddsRollTheDirectoryBack) {
    write_text(wt / "a.txt", "mine\n");
    // Every git command fails from here on. salvage_worktree is called directly, so that its own
    // error is seen and not what ensure_worktree makes of it.
    test::FakeGit fake(test::FakeGit::RECORD_AND_FAIL);
    auto salvaged = salvage_worktree(h.seed_text(), "../agents/vintu", "a-vintu", wt);
    ASSERT_FALSE(salvaged);
    ASSERT_EQ(salvaged.error().kind, StoreError::Kind::WorktreeFailed);
    // The text stops at ".salvage-" because the time stamp after it changes from run to run; the
    // closing parenthesis is checked separately.
    const std::string prefix =
        "salvage: worktree add retry against empty target failed (rolled back from " +
        platform::path_text_lossy(wt) + ".salvage-";
    EXPECT_EQ(salvaged.error().text.find(prefix), 0u) << salvaged.error().text;
    EXPECT_TRUE(salvaged.error().text.ends_with(")"));
    // git's exit 1 without "already exists" ends it after the first add.
    EXPECT_EQ(fake.invocations(), (Calls{{"-C", h.seed_text(), "--git-dir=.", "worktree", "add",
                                          "../agents/vintu", "-b", "a-vintu", "refs/heads/main"}}));
    // The directory is back under its old name with the user's file in it, and no aside copy is
    // left over.
    EXPECT_EQ(read_text(wt / "a.txt"), "mine\n");
    EXPECT_TRUE(asides().empty());
}

TEST_F(SalvageFixture, UnusablePathsFailBeforeAnythingMoves) {
    // A bare "vintu" has an empty parent path, so there is no place for an aside directory next to
    // it. Joining an empty name to `wt` leaves a trailing separator, and such a path has an empty
    // file name.
    struct Case {
        fs::path path;
        const char* text;
    } cases[] = {
        {fs::path("vintu"), "salvage: worktree path has no parent"},
        {wt / "", "salvage: worktree path has no usable file_name"},
    };
    write_text(wt / "a.txt", "mine\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto salvaged = salvage_worktree(h.seed_text(), "../agents/vintu", "a-vintu", c.path);
        ASSERT_FALSE(salvaged);
        EXPECT_EQ(salvaged.error(), StoreError::worktree_failed(c.text));
    }
    EXPECT_EQ(read_text(wt / "a.txt"), "mine\n");
    EXPECT_TRUE(asides().empty());
}

// A link in the agent's place, to a directory outside the store: refused by name, nothing moved.
TEST_F(SalvageFixture, AgentDirectoryThatIsALinkIsRefusedAndNothingMoves) {
    test::TempDir outside;
    write_text(outside / "precious.txt", "elsewhere\n");
    std::error_code no_links;
    // SetUp removed the worktree, so its place is free for the link. The error code form lets a
    // system that does not permit links skip the test instead of throwing.
    fs::create_directory_symlink(outside.path(), wt, no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();

    testing::internal::CaptureStderr();
    auto made = ensure_worktree("vintu");
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), StoreError::worktree_failed(symlinked_worktree_text(wt)));
    EXPECT_NE(made.error().text.find(platform::path_text_lossy(wt)), std::string::npos);
    // is_symlink looks at the link itself, so this shows that it was neither moved aside nor
    // replaced by a directory.
    EXPECT_TRUE(fs::is_symlink(wt));
    EXPECT_EQ(read_text(outside / "precious.txt"), "elsewhere\n");
    // git follows links, so an add that went ahead would have put its ".git" file into the outside
    // directory.
    EXPECT_FALSE(fs::exists(outside / ".git"));
    EXPECT_TRUE(asides().empty());

    // salvage on its own refuses it just the same.
    auto salvaged = salvage_worktree(h.seed_text(), "../agents/vintu", "a-vintu", wt);
    ASSERT_FALSE(salvaged);
    EXPECT_EQ(salvaged.error(), StoreError::worktree_failed(symlinked_worktree_text(wt)));
    EXPECT_EQ(read_text(outside / "precious.txt"), "elsewhere\n");
}

// A ".git" that is a dangling link did not make the directory a worktree; restored, it would
// break the one git made.
TEST_F(SalvageFixture, DanglingGitLinkStaysAsideAndTheWorktreeWorks) {
    // The registration of the deleted worktree is gone, as after any later bootstrap; a
    // dangling ".git" in place would keep git's prune from seeing that the worktree is gone.
    git_ok(h.seed(), {"worktree", "prune"});
    write_text(wt / "a.txt", "mine\n");
    std::error_code no_links;
    // The target "gone" is never made. An existence check that follows links reports such a ".git"
    // as absent, which is why this directory counts as pre-populated and goes through salvage.
    fs::create_symlink(wt / "gone", wt / ".git", no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();

    testing::internal::CaptureStderr();
    auto made = ensure_worktree("vintu");
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made) << made.error() << "\n" << err;
    EXPECT_FALSE(fs::is_symlink(wt / ".git"));
    EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vintu");
    EXPECT_EQ(read_text(wt / "a.txt"), "mine\n");
    const auto names = asides();
    ASSERT_EQ(names.size(), 1u);
    const auto aside = wt.parent_path() / names[0];
    // Checked on the link itself, because fs::exists would be false for a dangling link even while
    // it lies in the aside directory.
    EXPECT_TRUE(fs::is_symlink(aside / ".git"));
    EXPECT_NE(err.find("WARNING: salvage left " + platform::path_text_lossy(aside / ".git")),
              std::string::npos)
        << err;
}

#ifndef _WIN32
// The add against the freed place "fails" although it made the worktree (as when another process
// provisions the same agent at that moment): the way back is blocked, the user's files stay in
// the aside directory, a warning names it, and the worktree that exists is success.
TEST_F(SalvageFixture, FailureAfterMovingAsideNamesTheAsideAndAnExistingWorktreeIsSuccess) {
    write_text(wt / "a.txt", "mine\n");
    // A real refusal is passed on with git's own exit code, so the adds blocked by the user's
    // files or the existing branch behave as usual. An add that did make the worktree is reported
    // as failed with exit 1.
    test::FakeGit fake(
        "if [ \"$4\" = worktree ] && [ \"$5\" = add ]; then\n"
        "  \"$REAL_GIT\" \"$@\" || exit $?\n"
        "  echo 'fatal: lost the race' >&2; exit 1\n"
        "fi\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    testing::internal::CaptureStderr();
    auto made = ensure_worktree("vintu");
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made) << made.error() << "\n" << err;
    EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vintu");
    const auto names = asides();
    // The new worktree occupies the original name, so the aside directory cannot be renamed back
    // and has to remain, holding the user's file.
    ASSERT_EQ(names.size(), 1u);
    const auto aside = wt.parent_path() / names[0];
    EXPECT_EQ(read_text(aside / "a.txt"), "mine\n");
    EXPECT_NE(
        err.find("WARNING: salvage of " + platform::path_text_lossy(wt) + " left its files in " +
                 platform::path_text_lossy(aside) + " (continuing)\n"),
        std::string::npos)
        << err;
}
#endif

TEST(Worktree, StaleLockOnExistingWorktreeIsRemovedWithNote) {
    StoreHome h;
    ASSERT_TRUE(ensure_worktree("vintu"));
    // git keeps the index of an added worktree, and so its lock, in the main repository under
    // worktrees/<name>, not in the worktree's own directory.
    const auto lock = h.seed() / "worktrees" / "vintu" / "index.lock";
    write_text(lock, "");
    // One second past the 60 named in the message, so the lock is just old enough. The file was
    // written empty, hence the "0 bytes" there.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(61));

    testing::internal::CaptureStderr();
    auto again = ensure_worktree("vintu");
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(err, "tracked: removed stale index.lock at " + vellery::display_path(lock) +
                       " (>60s old, 0 bytes)\n");
}

TEST(Worktree, EnsureWorktreeWithSyncNeverConfiguredWiresNoRemote) {
    StoreHome h;
    auto made = ensure_worktree("vintu");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(git_ok(*made, {"remote"}), "");
    // Looking up the sync settings must not create the file either; a home that never configured
    // sync stays without one.
    EXPECT_FALSE(fs::exists(h.home() / "settings.json"));
}

// Two homes that reach one worktree directory (the second's "agents" a link to the first's):
// working there, the second home's commits would go into the first home's store, and each home
// would wire origin its own way. The second home refuses, naming both stores, and changes nothing.
TEST(Worktree, AWorktreeOfAnotherHomesStoreIsRefusedNamingBothAndNothingMoves) {
    StoreHome first;
    const auto first_remote = first.make_bare("first.git");
    first.enable_sync(platform::path_text_lossy(first_remote));
    ASSERT_TRUE(ensure_worktree("vintu").has_value());
    first.write("vintu", "notes.md", "first\n");
    ASSERT_TRUE(commit_agent_payload("vintu", {"notes.md"}, "first").has_value());
    // The branch tip and origin's address are taken before the second home does anything and
    // compared again at the end, as the two things it could have changed.
    const auto head_before = first.git_out(first.seed(), {"rev-parse", "refs/heads/a-vintu"});
    const auto origin_before =
        first.git_out(first.worktree("vintu"), {"config", "--get", "remote.origin.url"});

    const auto other = first.root() / "other";
    const auto other_tracked = other / "psyches" / "tracked";
    {
        // Inside this block `other` is the home that the store functions work on. The guard ends
        // with the block, and the checks after it run for the first home again.
        const auto guard = test::HomeEnvGuard::set(other);
        ASSERT_TRUE(ensure_store().has_value());
        // The second store is bootstrapped first and its "agents" replaced afterwards, so it has a
        // complete seed of its own and shares nothing but the worktrees.
        fs::remove_all(other_tracked / "agents");
        std::error_code error;
        fs::create_directory_symlink(first.tracked() / "agents", other_tracked / "agents", error);
        if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
        // The second home gets sync with a different remote, so that wiring origin from here would
        // visibly change the address recorded above.
        vellery::SyncSettings settings;
        settings.state = vellery::SyncState::Enabled;
        settings.remote_url = platform::path_text_lossy(first.make_bare("other.git"));
        ASSERT_TRUE(vellery::save_sync_settings(settings).has_value());

        const auto ensured = ensure_worktree("vintu");
        ASSERT_FALSE(ensured.has_value());
        EXPECT_EQ(ensured.error().kind, StoreError::Kind::WorktreeFailed);
        const auto& said = ensured.error().text;
        // The owning store is expected by its canonical path, the second home's seed by the path
        // it was reached with.
        EXPECT_NE(said.find(vellery::display_path(fs::canonical(first.seed()))), std::string::npos)
            << said;
        EXPECT_NE(said.find(vellery::display_path(other_tracked / "seed")), std::string::npos)
            << said;

        const auto checked = check_worktree_owner("vintu");
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), ensured.error());

        // This writes through the link into the first home's worktree, so the commit below has a
        // real change to record and is refused because of the owner, not for lack of content.
        ASSERT_TRUE(platform::write_file(other_tracked / "agents" / "vintu" / "notes.md", "other\n")
                        .has_value());
        const auto committed = commit_agent_payload("vintu", {"notes.md"}, "other");
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error().kind, StoreError::Kind::WorktreeFailed);
    }
    // The same worktree passes the owner check from its own home, so the refusals above depend on
    // which home asks and left no lasting mark.
    EXPECT_TRUE(check_worktree_owner("vintu").has_value());
    EXPECT_EQ(first.git_out(first.seed(), {"rev-parse", "refs/heads/a-vintu"}), head_before);
    EXPECT_EQ(first.git_out(first.worktree("vintu"), {"config", "--get", "remote.origin.url"}),
              origin_before);
    // for-each-ref prints nothing and still succeeds when no ref matches, which suits git_out
    // here: the second store must not have gained an a-vintu branch.
    EXPECT_EQ(first.git_out(other_tracked / "seed",
                            {"for-each-ref", "--format=%(refname)", "refs/heads/a-vintu"}),
              "");
}

}  // namespace
}  // namespace vell::tracked
