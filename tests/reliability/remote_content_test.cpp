// What another machine, a team member on a shared remote, or the user's own git settings put in
// the way of the store: tags named like branches, links and attributes on an agent's branch,
// ignore rules, the caller's identity and pathspec variables, another home's seed. None of it
// may steer what the store checks out, commits, replays or records.

#ifndef _WIN32  // links, shell programs of the user's, and the POSIX test servers

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/store_error.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/store_home.hpp"
#include "common/support/temp_dir.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace vell::test {
namespace {

const std::string AGENT = "vintu";
const std::string BRANCH = "a-vintu";

// A program of the user's that notes in `log` that it ran, then passes its input through.
std::filesystem::path spy_program(const std::filesystem::path& path,
                                  const std::filesystem::path& log) {
    auto written = platform::write_file(path, "#!/bin/sh\necho \"" + path.filename().string() +
                                                  " $*\" >> '" + log.string() + "'\ncat\n");
    EXPECT_TRUE(written.has_value()) << "cannot write " << path;
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string text_of(const std::filesystem::path& file) {
    auto bytes = platform::read_file(file);
    return bytes ? *bytes : std::string("<missing>");
}

void commit_notes(StoreHome& home, const std::string& content, const std::string& message) {
    home.write(AGENT, "notes.md", content);
    auto committed = tracked::commit_agent_payload(AGENT, {"notes.md"}, message);
    ASSERT_TRUE(committed.has_value()) << committed.error();
}

// A plain clone of the remote's branch, as a team member or the user's other machine has it.
std::filesystem::path plain_clone(StoreHome& home, const std::string& url,
                                  const std::string& name) {
    home.git_out(home.root(), {"clone", "-q", "-b", BRANCH, url, name});
    return home.root() / name;
}

void expect_synced(StoreHome& home, const std::string& url) {
    const auto record = home.record();
    EXPECT_EQ(record.consecutive_failures, 0u) << record.last_failure_reason.value_or("");
    EXPECT_EQ(home.remote_head(url, BRANCH),
              home.git_out(home.worktree(AGENT), {"rev-parse", "HEAD"}));
}

// ---- refs ----

// Tags named "main", "origin/a-vintu" and like agents' branches, pushed by a plain clone to the
// remote and lying in the store as an older version's fetch left them: a new agent still starts
// from the seed, and the agent's cycle still replays onto the remote's branch, never onto the
// commit the tags name.
TEST(RemoteRefs, TagsNamedLikeBranchesStandInForNone) {
    StoreHome home;
    const auto url = home.make_bare("origin.git").string();
    home.enable_sync(url);
    ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
    commit_notes(home, "first\n", "first");

    const auto planter = plain_clone(home, url, "planter");
    ASSERT_TRUE(platform::write_file(planter / "planted.md", "planted\n").has_value());
    home.git_out(planter, {"add", "planted.md"});
    home.git_out(planter, {"commit", "-q", "-m", "planted"});
    for (const char* tag : {"main", "origin/a-vintu", "a-vintu", "a-newbie", "heads/main"}) {
        home.git_out(planter, {"tag", tag});
    }
    home.git_out(planter, {"push", "-q", "origin", "--tags"});
    home.git_out(home.seed(), {"fetch", "-q", url, "+refs/tags/*:refs/tags/*"});
    const auto seed_commit = home.git_out(home.seed(), {"rev-parse", "refs/heads/main"});

    auto newbie = tracked::ensure_worktree("newbie");
    ASSERT_TRUE(newbie.has_value()) << newbie.error();
    EXPECT_EQ(home.git_out(*newbie, {"rev-parse", "HEAD"}), seed_commit);
    EXPECT_FALSE(std::filesystem::exists(*newbie / "planted.md"));

    // The remote's branch moves on; the clone names it in full, as its tags shadow the short name.
    home.git_out(planter, {"reset", "-q", "--hard", "refs/remotes/origin/" + BRANCH});
    ASSERT_TRUE(platform::write_file(planter / "elsewhere.md", "from elsewhere\n").has_value());
    home.git_out(planter, {"add", "elsewhere.md"});
    home.git_out(planter, {"commit", "-q", "-m", "elsewhere"});
    home.git_out(planter, {"push", "-q", "origin", "HEAD:refs/heads/" + BRANCH});
    commit_notes(home, "second\n", "second");
    expect_synced(home, url);
    EXPECT_EQ(home.read(AGENT, "elsewhere.md"), "from elsewhere\n");
    EXPECT_EQ(home.read(AGENT, "planted.md"), std::nullopt);
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"log", "--format=%s", "refs/heads/" + BRANCH}),
              "second\nelsewhere\nfirst\ninit: tracked seed");
}

// ---- one root ----

// Every home makes the very same seed commit, whatever its clock or the caller's date variables
// say, so a second home joins an agent's branch on the common root; a store an older version made,
// with a seed of its own, still joins it and loses nothing.
TEST(OneRoot, EveryHomeMakesTheSameSeedAndOlderStoresStillJoin) {
    TempDir shared;
    const auto url = (shared.path() / "origin.git").string();
    std::string first_seed;
    {
        StoreHome first;
        first.git_out(shared.path(), {"init", "-q", "--bare", "origin.git"});
        first.enable_sync(url);
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        commit_notes(first, "first machine\n", "first machine");
        expect_synced(first, url);
        first_seed = first.git_out(first.seed(), {"rev-parse", "refs/heads/main"});
    }
    {
        StoreHome second;
        second.enable_sync(url);
        {
            const EnvGuard author("GIT_AUTHOR_DATE", "2001-02-03T04:05:06Z");
            const EnvGuard committer("GIT_COMMITTER_DATE", "2001-02-03T04:05:06Z");
            ASSERT_TRUE(tracked::ensure_store().has_value());
        }
        EXPECT_EQ(second.git_out(second.seed(), {"rev-parse", "refs/heads/main"}), first_seed);
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        second.write(AGENT, "second.md", "second machine\n");
        auto committed = tracked::commit_agent_payload(AGENT, {"second.md"}, "second machine");
        ASSERT_TRUE(committed.has_value()) << committed.error();
        expect_synced(second, url);
        const auto wt = second.worktree(AGENT);
        EXPECT_EQ(second.git_out(wt, {"rev-list", "--max-parents=0", BRANCH}), first_seed);
        EXPECT_EQ(second.git_out(wt, {"log", "--format=%s", BRANCH}),
                  "second machine\nfirst machine\ninit: tracked seed");
        EXPECT_EQ(second.read(AGENT, "notes.md"), "first machine\n");
    }
    {
        // An older version's store: a seed made at another moment.
        StoreHome older;
        older.enable_sync(url);
        ASSERT_TRUE(tracked::ensure_store().has_value());
        const auto tree = older.git_out(older.seed(), {"rev-parse", "refs/heads/main^{tree}"});
        std::string own_seed;
        {
            const EnvGuard date("GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z");
            own_seed =
                older.git_out(older.seed(), {"commit-tree", tree, "-m", "init: tracked seed"});
        }
        older.git_out(older.seed(), {"update-ref", "refs/heads/main", own_seed});
        ASSERT_NE(own_seed, first_seed);
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        older.write(AGENT, "older.md", "older store\n");
        auto committed = tracked::commit_agent_payload(AGENT, {"older.md"}, "older store");
        ASSERT_TRUE(committed.has_value()) << committed.error();
        expect_synced(older, url);
        EXPECT_EQ(older.read(AGENT, "notes.md"), "first machine\n");
        EXPECT_EQ(older.read(AGENT, "second.md"), "second machine\n");
        EXPECT_EQ(older.read(AGENT, "older.md"), "older store\n");
        EXPECT_EQ(older.git_out(older.worktree(AGENT), {"rev-list", "--max-parents=0", BRANCH}),
                  first_seed);
    }
}

// ---- links and attributes ----

// A link and a .gitattributes pushed to the agent's branch by another clone, with the user's
// config naming the filter and merge driver they ask for and a global attributes file of its
// own: the link arrives as a plain file, so the agent's next write stays inside the worktree;
// no program of the user's or the branch's runs; the bytes on disk are the bytes committed.
TEST(RemoteContent, LinksAndAttributesOfTheBranchDoNotSteerTheStore) {
    StoreHome home;
    const auto url = home.make_bare("origin.git").string();
    home.enable_sync(url);
    ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
    commit_notes(home, "one\ntwo\nthree\n", "first");

    const auto outside = home.root() / "users-own.md";
    ASSERT_TRUE(platform::write_file(outside, "the user's own\n").has_value());
    const auto other = plain_clone(home, url, "other");
    std::filesystem::create_symlink(outside, other / "ctx.md");
    ASSERT_TRUE(
        platform::write_file(other / ".gitattributes", "* filter=spy eol=crlf merge=spy ident\n")
            .has_value());
    ASSERT_TRUE(platform::write_file(other / "text.md", "a\nb $Id$\n").has_value());
    ASSERT_TRUE(platform::write_file(other / "notes.md", "ONE remote\ntwo\nthree\n").has_value());
    home.git_out(other, {"add", "ctx.md", ".gitattributes", "text.md", "notes.md"});
    home.git_out(other, {"commit", "-q", "-m", "hostile"});
    home.git_out(other, {"push", "-q", "origin", BRANCH});

    const auto log = home.root() / "ran.log";
    const auto spy = spy_program(home.root() / "spy", log).string();
    home.set_user_config("filter.spy.smudge", spy);
    home.set_user_config("filter.spy.clean", spy);
    home.set_user_config("filter.spy.required", "true");
    home.set_user_config("merge.spy.driver", spy + " %O %A %B");
    const auto attributes = home.root() / "users-attributes";
    ASSERT_TRUE(platform::write_file(attributes, "*.md filter=spy\n").has_value());
    home.set_user_config("core.attributesFile", attributes.string());

    commit_notes(home, "one\ntwo\nTHREE agent\n", "second");
    expect_synced(home, url);
    const auto wt = home.worktree(AGENT);
    EXPECT_EQ(text_of(log), "<missing>") << "a program of the user's ran";
    const auto link = platform::symlink_metadata(wt / "ctx.md");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->kind, platform::FileKind::Regular);
    EXPECT_EQ(text_of(wt / "text.md"), "a\nb $Id$\n");
    EXPECT_EQ(text_of(wt / "notes.md"), "ONE remote\ntwo\nTHREE agent\n");

    home.write(AGENT, "ctx.md", "the agent's context\n");
    EXPECT_EQ(text_of(outside), "the user's own\n");
    auto committed = tracked::commit_agent_payload(AGENT, {"ctx.md", "text.md"}, "context");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    // Recorded as git records a plain file at a link's place without links: the entry keeps its
    // kind, and the agent's text is what every store checks out there.
    EXPECT_EQ(home.git_out(wt, {"show", "HEAD:ctx.md"}), "the agent's context");
    EXPECT_EQ(text_of(log), "<missing>") << "a program of the user's ran";
}

// ---- ignore rules ----

// Ignore rules, the user's or a .gitignore that arrived on the branch, do not decide what of the
// agent's is committed: a file the agent names is committed, and an uncommitted one the rules
// cover keeps its lines through a cycle that brings a file of the same name, merged after the
// remote's as both sides' addition.
TEST(AgentFiles, TheAgentsOwnFilesCommitWhateverTheIgnoreRulesSay) {
    const struct {
        const char* name;
        bool users_excludes;
    } cases[] = {
        {"the user's global excludes", true},
        {"a .gitignore that arrived on the branch", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome home;
        const auto url = home.make_bare("origin.git").string();
        home.enable_sync(url);
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        commit_notes(home, "first\n", "first");
        if (c.users_excludes) {
            const auto excludes = home.root() / "users-excludes";
            ASSERT_TRUE(platform::write_file(excludes, "*.log\n").has_value());
            home.set_user_config("core.excludesFile", excludes.string());
        } else {
            home.push_from_elsewhere(url, BRANCH, ".gitignore", "*.log\n");
            commit_notes(home, "second\n", "second");
            ASSERT_EQ(home.read(AGENT, ".gitignore"), "*.log\n");
        }

        home.write(AGENT, "daemon.log", "the agent's log\n");
        auto committed = tracked::commit_agent_payload(AGENT, {"daemon.log"}, "log");
        ASSERT_TRUE(committed.has_value()) << committed.error();
        const auto wt = home.worktree(AGENT);
        EXPECT_EQ(home.git_out(wt, {"show", "HEAD:daemon.log"}), "the agent's log");

        home.write(AGENT, "scratch.log", "uncommitted\n");
        const auto other = plain_clone(home, url, "other");
        ASSERT_TRUE(platform::write_file(other / "scratch.log", "the remote's\n").has_value());
        home.git_out(other, {"add", "-f", "scratch.log"});
        home.git_out(other, {"commit", "-q", "-m", "remote scratch"});
        home.git_out(other, {"push", "-q", "origin", BRANCH});
        commit_notes(home, "third\n", "third");
        expect_synced(home, url);
        EXPECT_EQ(home.read(AGENT, "scratch.log"), "the remote's\nuncommitted\n");
        EXPECT_EQ(home.read(AGENT, "daemon.log"), "the agent's log\n");
    }
}

// ---- the caller's variables ----

// Variables a developer's shell or git's own callers set for the caller's git work: none of them
// reaches a store command. The commits carry the store's identity and dates, the commits succeed
// (a pathspec mode would contradict the store's literal paths), the store's objects are the
// format every home shares, the message is the agent's as given (commit.cleanup of the user's
// too), and traces never reach what the record keeps.
TEST(CallersVariables, VariablesMeantForTheCallersGitWorkDoNotReachTheStore) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"GIT_AUTHOR_NAME", "The User"},
        {"GIT_AUTHOR_EMAIL", "user@example.invalid"},
        {"GIT_AUTHOR_DATE", "2001-02-03T04:05:06Z"},
        {"GIT_COMMITTER_NAME", "The User"},
        {"GIT_COMMITTER_EMAIL", "user@example.invalid"},
        {"GIT_COMMITTER_DATE", "2001-02-03T04:05:06Z"},
        {"GIT_ICASE_PATHSPECS", "1"},
        {"GIT_GLOB_PATHSPECS", "1"},
        {"GIT_NOGLOB_PATHSPECS", "1"},
        {"GIT_LITERAL_PATHSPECS", "1"},
        {"GIT_DEFAULT_HASH", "sha256"},
        {"GIT_TRACE", "1"},
        {"GIT_TRACE_PACKET", "1"},
        {"GIT_TRACE2", "1"},
        {"GIT_TRACE2_PERF", "1"},
        {"GIT_CURL_VERBOSE", "1"},
    };
    const std::string message = "# Findings\n\n  kept as given  \n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome home;
        const auto url = home.make_bare("origin.git").string();
        home.set_user_config("commit.cleanup", "strip");
        home.enable_sync(url);
        std::optional<EnvGuard> callers(std::in_place, c.name, c.value);
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        home.write(AGENT, "notes.md", "notes\n");
        auto committed = tracked::commit_agent_payload(AGENT, {"notes.md"}, message);
        ASSERT_TRUE(committed.has_value()) << committed.error();
        // A remote that is not there: the detail recorded is git's, with no trace in it.
        home.enable_sync((home.root() / "missing.git").string());
        home.write(AGENT, "notes.md", "more notes\n");
        committed = tracked::commit_agent_payload(AGENT, {"notes.md"}, "more");
        ASSERT_TRUE(committed.has_value()) << committed.error();
        callers.reset();

        const auto wt = home.worktree(AGENT);
        const std::string identity =
            std::string(git::COMMIT_USER_NAME) + " " + std::string(git::COMMIT_USER_EMAIL);
        EXPECT_EQ(home.git_out(wt, {"log", "-1", "--format=%an %ae", "HEAD~"}), identity);
        EXPECT_EQ(home.git_out(wt, {"log", "-1", "--format=%cn %ce", "HEAD~"}), identity);
        EXPECT_EQ(home.git_out(wt, {"log", "-1", "--format=%ad %cd", "--date=short", "HEAD~"})
                      .find("2001"),
                  std::string::npos);
        EXPECT_EQ(home.git_out(home.seed(), {"rev-parse", "--show-object-format"}), "sha1");
        const auto body = home.git_out(wt, {"log", "-1", "--format=%B", "HEAD~"});
        EXPECT_EQ(body.rfind(message + "\n", 0), 0u) << body;
        EXPECT_EQ(home.remote_head(url, BRANCH), home.git_out(wt, {"rev-parse", "HEAD~"}));
        const auto record = home.record();
        EXPECT_EQ(record.last_failure_reason, "remote-404");
        ASSERT_TRUE(record.last_failure_detail.has_value());
        EXPECT_NE(record.last_failure_detail->find("missing.git"), std::string::npos)
            << *record.last_failure_detail;
        for (const char* trace : {"trace:", "trace2", "packet:", "git.c:", "| main"}) {
            EXPECT_EQ(record.last_failure_detail->find(trace), std::string::npos)
                << *record.last_failure_detail;
        }
    }
}

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
