// The sync cycle never loses an agent's work: not what the agent writes while a cycle runs, not
// what an older version or a killed cycle left behind (a stopped rebase, a stash entry, things
// staged), not a race with the user's other machine. Every test drives the vell built for tests,
// spawned against homes of its own and a real bare remote, and says afterwards what was lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_work_home.hpp"
#include "common/support/files.hpp"
#include "common/support/time_limits.hpp"
#include "common/support/wine.hpp"
#include "faults_home.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> SYNC_PULL = {"sync-pull", "--agent", AGENT_ID};

std::string shown(const platform::ProcessResult& result) {
    std::string how = "exit " + std::to_string(result.exit_code);
    if (result.signal) how += ", signal " + std::to_string(*result.signal);
    return how + "; stderr: " + result.err + "; stdout: " + result.out;
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// ---- the agent at work ----

// One write of the agent's: the file, the token it left there, and when it ran.
struct Write {
    enum class Kind { Create, Append, Rewrite };
    Kind kind;
    std::string path;
    std::string token;
    Clock::time_point began;
    Clock::time_point ended;
};

const char* kind_text(Write::Kind kind) {
    switch (kind) {
        case Write::Kind::Create:
            return "new file";
        case Write::Kind::Append:
            return "append to";
        case Write::Kind::Rewrite:
            return "rewrite of";
    }
    return "?";
}

// The agent writing into its worktree from a thread of its own until stopped, in turn: a new
// file, a line appended to a file, a file written anew. Every write leaves a token of its own
// (fixed width, so that no token is part of another) and is remembered.
class AgentWriter {
  public:
    struct Files {
        std::string new_dir;                 // new files are made here
        std::vector<std::string> appended;   // lines are appended to these
        std::vector<std::string> rewritten;  // these are written anew
    };

    AgentWriter(fs::path worktree, Files files, std::string tag)
        : worktree_(std::move(worktree)), files_(std::move(files)), tag_(std::move(tag)) {}
    ~AgentWriter() { stop(); }
    AgentWriter(const AgentWriter&) = delete;
    AgentWriter& operator=(const AgentWriter&) = delete;

    // Returns once the first write is done.
    void start() {
        fs::create_directories(worktree_ / files_.new_dir);
        write_one();
        thread_ = std::thread([this] {
            while (!stopping_.load()) {
                write_one();
                // Paced like a busy agent, not flooding: a cycle meets hundreds of writes.
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until `more` writes were made since the call; false when the writer made none of
    // them within `limit`.
    bool wait_for_writes(std::size_t more, std::chrono::milliseconds limit) const {
        const auto wanted = made_.load() + more;
        const auto deadline = Clock::now() + limit;
        while (made_.load() < wanted) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // After stop().
    const std::vector<Write>& writes() const { return writes_; }
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    void write_one() {
        const std::size_t n = writes_.size();
        std::ostringstream token;
        token << tag_ << "-" << std::setw(6) << std::setfill('0') << n;
        Write write{Write::Kind::Create, "", token.str(), Clock::now(), {}};
        const std::size_t turn = n % 3;
        if (turn == 1 && !files_.appended.empty()) {
            write.kind = Write::Kind::Append;
            write.path = files_.appended[(n / 3) % files_.appended.size()];
        } else if (turn == 2 && !files_.rewritten.empty()) {
            write.kind = Write::Kind::Rewrite;
            write.path = files_.rewritten[(n / 3) % files_.rewritten.size()];
        } else {
            write.path = files_.new_dir + "/" + write.token + ".txt";
        }
        if (write.kind == Write::Kind::Create) {
            // As the agent's own tools do: a directory that went away is made again.
            std::error_code ignored;
            fs::create_directories(worktree_ / platform::path_from_text(files_.new_dir), ignored);
        }
        const auto mode = write.kind == Write::Kind::Append ? std::ios::binary | std::ios::app
                                                            : std::ios::binary | std::ios::trunc;
        std::ofstream out(worktree_ / platform::path_from_text(write.path), mode);
        out << (write.kind == Write::Kind::Rewrite ? "rewritten " : "") << write.token << "\n";
        out.close();
        write.ended = Clock::now();
        if (!out) errors_.push_back("cannot write " + write.path);
        writes_.push_back(std::move(write));
        ++made_;
    }

    fs::path worktree_;
    Files files_;
    std::string tag_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> made_{0};
    std::vector<Write> writes_;
    std::vector<std::string> errors_;
};

// The writes whose token is in neither the agent's worktree nor its branch. A write that a later
// rewrite of the same file replaced is not looked for: the agent itself wrote over it.
std::vector<const Write*> lost_writes(const Machine& machine, const std::vector<Write>& writes) {
    std::map<std::string, std::size_t> last_rewrite;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].kind == Write::Kind::Rewrite) last_rewrite[writes[i].path] = i;
    }
    std::map<std::string, std::optional<std::string>> in_worktree;
    std::map<std::string, std::optional<std::string>> in_branch;
    std::vector<const Write*> lost;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const Write& write = writes[i];
        const auto rewrite = last_rewrite.find(write.path);
        if (rewrite != last_rewrite.end() && rewrite->second > i) continue;
        if (!in_worktree.contains(write.path)) in_worktree[write.path] = machine.read(write.path);
        const auto& here = in_worktree[write.path];
        if (here && here->find(write.token) != std::string::npos) continue;
        if (!in_branch.contains(write.path)) in_branch[write.path] = machine.on_branch(write.path);
        const auto& committed = in_branch[write.path];
        if (committed && committed->find(write.token) != std::string::npos) continue;
        lost.push_back(&write);
    }
    return lost;
}

// The first few lost writes, each with when it ran after `zero`.
std::string describe(const std::vector<const Write*>& lost, Clock::time_point zero) {
    std::string text;
    for (std::size_t i = 0; i < lost.size() && i < 8; ++i) {
        text += "\n  " + lost[i]->token + ": " + kind_text(lost[i]->kind) + " " + lost[i]->path +
                ", " + std::to_string(ms_between(zero, lost[i]->began)) + " ms after the start";
    }
    if (lost.size() > 8) text += "\n  ... and " + std::to_string(lost.size() - 8) + " more";
    return text;
}

#ifndef _WIN32  // only the tests that stop git with a POSIX shell script run vell aside
// A vell that runs while the test does something else.
std::future<platform::ProcessResult> start_vell(platform::ProcessRequest request) {
    return std::async(std::launch::async, [request = std::move(request)] {
        auto result = platform::run_process(request);
        if (result) return *result;
        platform::ProcessResult failed;
        failed.exit_code = -1;
        failed.err = "vell could not be started: " + result.error().code.message();
        return failed;
    });
}

bool has_ended(std::future<platform::ProcessResult>& running) {
    return running.wait_for(0s) == std::future_status::ready;
}
#endif

// ---------------------------------------------------------------------------------------------
// 1. What the agent writes while a cycle runs survives it.

TEST(AgentWork, WritesDuringACycleSurvive) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    const std::vector<std::string> tracked = {"tracked-0.md", "tracked-1.md", "tracked-2.md",
                                              "tracked-log.md"};
    for (const auto& name : tracked) machine.write(name, "committed\n");
    machine.commit("tracked files", tracked);
    remote.push_from_elsewhere({{ELSEWHERE_FILE, ELSEWHERE_TEXT}}, REMOTE_SUBJECT);

    // Enough uncommitted files that moving them about takes the cycle a moment, as an agent's
    // working set does.
    const int bulk = running_under_wine() ? 300 : 3000;
    for (int i = 0; i < bulk; ++i) {
        machine.write("bulk/file-" + std::to_string(i) + ".txt",
                      "bulk " + std::to_string(i) + "\n");
    }
    machine.write("draft-0.md", "draft\n");
    machine.write("draft-1.md", "draft\n");

    AgentWriter writer(machine.worktree(),
                       {"during",
                        {"draft-0.md", "draft-1.md", "tracked-log.md"},
                        {"tracked-0.md", "tracked-1.md", "tracked-2.md"}},
                       "w");
    writer.start();
    const auto began = Clock::now();
    const auto pulled = machine.vell(SYNC_PULL);
    const auto ended = Clock::now();
    writer.stop();
    EXPECT_EQ(writer.errors(), std::vector<std::string>{});
    EXPECT_EQ(pulled.exit_code, 0) << shown(pulled);

    int during = 0;
    for (const auto& write : writer.writes()) {
        if (write.ended > began && write.began < ended) ++during;
    }
    ASSERT_GT(during, 0) << "no write fell inside the cycle (" << ms_between(began, ended)
                         << " ms): the test shows nothing";

    const auto lost = lost_writes(machine, writer.writes());
    std::cout << "agent-work: writes during one cycle: " << writer.writes().size() << " writes ("
              << during << " while vell sync-pull ran " << ms_between(began, ended)
              << " ms), 1 cycle, " << lost.size() << " lost\n";
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << writer.writes().size()
                              << " writes of the agent are in neither its worktree nor its "
                                 "branch after the cycle; the cycle started at 0 ms and ended at "
                              << ms_between(began, ended) << " ms:" << describe(lost, began);

    int bulk_lost = 0;
    for (int i = 0; i < bulk; ++i) {
        const auto name = "bulk/file-" + std::to_string(i) + ".txt";
        if (machine.read(name) != "bulk " + std::to_string(i) + "\n") ++bulk_lost;
    }
    EXPECT_EQ(bulk_lost, 0) << bulk_lost << " of the " << bulk
                            << " uncommitted files written before the cycle are gone";
    // The cycle did its work besides: the other machine's file came.
    EXPECT_EQ(machine.read(ELSEWHERE_FILE), ELSEWHERE_TEXT);
    EXPECT_TRUE(has(machine.subjects(), REMOTE_SUBJECT));
}

// ---------------------------------------------------------------------------------------------
// 2. A rebase an older version left stopped eats no commit and no edit.

struct LeftoverCase {
    const char* name;
    bool on_conflict;
};

void PrintTo(const LeftoverCase& c, std::ostream* out) {
    *out << c.name;
}

std::string leftover_name(const testing::TestParamInfo<LeftoverCase>& param) {
    return param.param.name;
}

class LeftoverRebase : public testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverRebase, TheNextCommitsLandOnTheBranchAndTheEditsSurvive) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    part_ways(machine, remote);
    ASSERT_NO_FATAL_FAILURE(leave_stopped_rebase(machine, GetParam().on_conflict));

    // The agent goes on working: an edit of a tracked file and a new file, left uncommitted,
    // then two commits of new files.
    const std::string notes = "notes: edited after the stop\n";
    const std::string draft = "draft: written after the stop\n";
    machine.write(NOTES_FILE, notes);
    machine.write("draft.md", draft);
    const std::vector<std::string> after = {"after: 1", "after: 2"};
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto name = "after-" + std::to_string(i + 1) + ".md";
        machine.write(name, after[i] + "\n");
        if (!machine.commit(after[i], {name})) continue;
        EXPECT_TRUE(has(machine.subjects(), after[i]))
            << "the commit \"" << after[i] << "\", reported as done, is not on " << AGENT_BRANCH
            << " (it went to a detached HEAD)";
    }

    const auto pulled = machine.vell(SYNC_PULL);
    EXPECT_EQ(pulled.exit_code, 0) << shown(pulled);
    auto wanted = after;
    wanted.insert(wanted.end(), LOCAL_SUBJECTS.begin(), LOCAL_SUBJECTS.end());
    for (const auto& subject : wanted) {
        EXPECT_TRUE(has(machine.subjects(), subject))
            << "the agent's commit \"" << subject << "\" is lost from " << AGENT_BRANCH;
        EXPECT_TRUE(has(remote.subjects(), subject))
            << "the agent's commit \"" << subject << "\" did not reach the remote";
    }
    EXPECT_TRUE(has(machine.subjects(), REMOTE_SUBJECT));
    EXPECT_EQ(machine.read(NOTES_FILE), notes)
        << "the agent's uncommitted edit of " << NOTES_FILE << " was lost";
    EXPECT_EQ(machine.read("draft.md"), draft) << "the agent's uncommitted new file was lost";
    EXPECT_EQ(leftovers(machine), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(AgentWork, LeftoverRebase,
                         testing::Values(LeftoverCase{"OnAConflict", true},
                                         LeftoverCase{"BetweenTwoCommits", false}),
                         leftover_name);

// ---------------------------------------------------------------------------------------------
// 3. A commit holds the named files and nothing else that is staged.

enum class Staged { NewFile, Edit, Deletion };

struct StagedCase {
    const char* name;
    Staged staged;
};

void PrintTo(const StagedCase& c, std::ostream* out) {
    *out << c.name;
}

std::string staged_name(const testing::TestParamInfo<StagedCase>& param) {
    return param.param.name;
}

class StagedBeside : public testing::TestWithParam<StagedCase> {};

TEST_P(StagedBeside, ACommitHoldsExactlyTheNamedFile) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    machine.write("a.md", "a: first\n");
    machine.write("b.md", "b: first\n");
    machine.commit("base", {"a.md", "b.md"});

    // Something staged that the agent never names, as a restore that conflicted left it.
    std::string other = "b.md";
    std::optional<std::string> other_in_worktree;
    switch (GetParam().staged) {
        case Staged::NewFile:
            other = "c.md";
            other_in_worktree = "c: staged\n";
            machine.write(other, *other_in_worktree);
            machine.git({"add", "--", other});
            break;
        case Staged::Edit:
            other_in_worktree = "b: staged edit\n";
            machine.write(other, *other_in_worktree);
            machine.git({"add", "--", other});
            break;
        case Staged::Deletion:
            machine.git({"rm", "-q", "--", other});
            break;
    }
    const auto other_committed = machine.on_branch(other);
    const auto expect_other_untouched = [&](const std::string& when) {
        EXPECT_EQ(machine.on_branch(other), other_committed)
            << when << ": the commit took " << other << ", which the agent never named";
        EXPECT_EQ(remote.file(other), other_committed)
            << when << ": " << other << ", never named, reached the remote";
        EXPECT_EQ(machine.read(other), other_in_worktree)
            << when << ": the agent's uncommitted change of " << other << " is lost";
        EXPECT_NE(machine.git({"status", "--porcelain", "--", other}), "")
            << when << ": " << other << " is no longer uncommitted";
    };

    machine.write("a.md", "a: second\n");
    machine.commit("only a", {"a.md"});
    EXPECT_EQ(machine.git({"diff-tree", "--no-commit-id", "--name-only", "-r", AGENT_BRANCH}),
              "a.md")
        << "the commit holds other files than the one named";
    EXPECT_EQ(remote.file("a.md"), "a: second\n");
    expect_other_untouched("after committing a.md");

    // a.md again, unchanged: nothing to commit, whatever else is staged.
    const auto head = machine.git({"rev-parse", AGENT_BRANCH});
    const auto again = machine.vell({"commit", AGENT_ID, "-m", "a again", "--", "a.md"});
    EXPECT_EQ(again.exit_code, 1) << shown(again);
    EXPECT_NE(again.err.find("nothing to commit"), std::string::npos) << shown(again);
    EXPECT_EQ(machine.git({"rev-parse", AGENT_BRANCH}), head)
        << "committing the unchanged a.md made a commit of something else";
    expect_other_untouched("after committing the unchanged a.md");
}

INSTANTIATE_TEST_SUITE_P(AgentWork, StagedBeside,
                         testing::Values(StagedCase{"NewFile", Staged::NewFile},
                                         StagedCase{"Edit", Staged::Edit},
                                         StagedCase{"Deletion", Staged::Deletion}),
                         staged_name);

// ---------------------------------------------------------------------------------------------
// 4. A stash entry an older version left is given back, or kept where the agent wrote since.

const std::string STASHED_NOTES = "notes: stashed edit\n";
const std::string STASHED_FILE = "stashed.md";
const std::string STASHED_TEXT = "a new file, stashed\n";

// The entry an older version's killed cycle left on refs/stash for the agent's branch: an edit
// of a tracked file and a new file, both gone from the worktree. Its commit id.
std::string leave_stash_entry(const Machine& machine, Remote& remote) {
    machine.write(NOTES_FILE, "notes: base\n");
    machine.commit(BASE_SUBJECT, {NOTES_FILE});
    remote.push_from_elsewhere({{ELSEWHERE_FILE, ELSEWHERE_TEXT}}, REMOTE_SUBJECT);
    machine.write(NOTES_FILE, STASHED_NOTES);
    machine.write(STASHED_FILE, STASHED_TEXT);
    machine.git({"stash", "push", "--include-untracked", "-q"});
    EXPECT_EQ(machine.read(NOTES_FILE), "notes: base\n");
    EXPECT_EQ(machine.read(STASHED_FILE), std::nullopt);
    return machine.git({"rev-parse", "refs/stash"});
}

TEST(AgentWork, AStashEntryOfAnOlderVersionIsGivenBack) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    const auto entry = leave_stash_entry(machine, remote);

    const auto pulled = machine.vell(SYNC_PULL);
    EXPECT_EQ(pulled.exit_code, 0) << shown(pulled);
    EXPECT_EQ(machine.read(NOTES_FILE), STASHED_NOTES)
        << "the stashed edit of " << NOTES_FILE << " was not given back";
    EXPECT_EQ(machine.read(STASHED_FILE), STASHED_TEXT)
        << "the stashed new file " << STASHED_FILE << " was not given back";
    EXPECT_FALSE(has(lines_of(machine.git({"stash", "list", "--format=%H"})), entry))
        << "the entry given back is still on refs/stash, to be given back again";
    EXPECT_EQ(machine.read(ELSEWHERE_FILE), ELSEWHERE_TEXT);

    machine.commit("after the stash", {NOTES_FILE, STASHED_FILE});
    EXPECT_EQ(machine.on_branch(NOTES_FILE), STASHED_NOTES);
    EXPECT_EQ(machine.on_branch(STASHED_FILE), STASHED_TEXT);
    EXPECT_EQ(remote.file(STASHED_FILE), STASHED_TEXT);
    EXPECT_EQ(leftovers(machine), std::vector<std::string>{});
}

TEST(AgentWork, AStashEntryTheAgentWroteOverIsKeptAndNamed) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    (void)leave_stash_entry(machine, remote);
    const std::string later = "the agent's own later file\n";
    machine.write(STASHED_FILE, later);

    const auto pulled = machine.vell(SYNC_PULL);
    EXPECT_EQ(machine.read(STASHED_FILE), later)
        << "the agent's later write of " << STASHED_FILE << " was overwritten";
    const auto kept =
        lines_of(machine.git({"for-each-ref", "--format=%(refname)", "refs/vell/kept/"}));
    EXPECT_FALSE(kept.empty()) << "nothing is kept under refs/vell/kept/; " << shown(pulled);

    // Each stashed change is in the worktree, or in what was kept.
    const auto in_kept = [&](const std::string& text) {
        if (kept.empty()) return false;
        std::vector<std::string> args{"rev-list"};
        args.insert(args.end(), kept.begin(), kept.end());
        auto grep_args = std::vector<std::string>{"grep", "-q", "-F", "-e", text};
        for (const auto& commit : lines_of(machine.git(args))) grep_args.push_back(commit);
        grep_args.push_back("--");
        return plain_git(machine.worktree(), grep_args).exit_code == 0;
    };
    EXPECT_TRUE(machine.read(NOTES_FILE) == STASHED_NOTES || in_kept("notes: stashed edit"))
        << "the stashed edit of " << NOTES_FILE << " is neither in the worktree nor kept";
    EXPECT_TRUE(in_kept("a new file, stashed"))
        << "the stashed " << STASHED_FILE << " is neither in the worktree nor kept";

    const auto status = machine.vell({"sync", "status"});
    for (const auto& ref : kept) {
        EXPECT_NE((status.out + status.err).find(ref), std::string::npos)
            << "vell sync status does not name the kept " << ref << ": " << status.out;
    }
    machine.commit("after the stash", {STASHED_FILE});
    EXPECT_EQ(remote.file(STASHED_FILE), later);
    EXPECT_EQ(leftovers(machine), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// 5. Another machine's push is no failure.

// Two machines of the user's on one remote and one agent, the second one caught up.
struct TwoMachines {
    Remote remote;
    Machine one;
    Machine two;

    TwoMachines() {
        one.join(remote.url());
        one.write("one.md", "from one\n");
        one.commit("one: first", {"one.md"});
        two.join(remote.url());
        two.vell_ok(SYNC_PULL);
    }
};

#ifndef _WIN32  // the git that stops at the push is a POSIX shell script
TEST(AgentWork, APushRejectedForAnotherMachinesIsReplayedAndPushedInTheSameCycle) {
    TwoMachines m;
    const PausedGit paused("push");
    m.one.write("one.md", "from one, raced\n");
    auto request = m.one.command({"commit", AGENT_ID, "-m", "one: raced", "--", "one.md"});
    request.env.emplace_back("PATH", paused.path_value());
    auto running = start_vell(request);
    const auto stop =
        paused.wait_for_stop([&] { return has_ended(running); }, 20s * limit_stretch());
    if (!stop) {
        paused.release();
        FAIL() << "the commit's cycle never pushed: " << shown(running.get());
    }
    // The other machine pushes first.
    m.two.write("two.md", "from two\n");
    m.two.commit("two: first", {"two.md"});
    paused.release();
    const auto committed = running.get();

    EXPECT_EQ(committed.exit_code, 0) << shown(committed);
    EXPECT_EQ(m.one.record_failure(), std::nullopt)
        << "the push rejected for the other machine's is recorded as a failure";
    for (const auto& subject : {"one: first", "one: raced", "two: first"}) {
        EXPECT_TRUE(has(m.remote.subjects(), subject))
            << "\"" << subject << "\" is not on the remote after the cycle";
    }
    EXPECT_EQ(m.one.read("two.md"), "from two\n");
    EXPECT_EQ(m.remote.file("one.md"), "from one, raced\n");
    EXPECT_EQ(leftovers(m.one), std::vector<std::string>{});
}
#endif

TEST(AgentWork, TwoMachinesCommittingInTurnAndAtOnceAllLandWithNoFailure) {
    TwoMachines m;
    const int rounds = long_run_enabled() ? 12 : 3;
    std::vector<std::string> made;
    const auto commit_on = [&](const Machine& machine, const std::string& subject) {
        const auto name = subject.substr(0, 3) + "-" + std::to_string(made.size()) + ".md";
        machine.write(name, subject + "\n");
        machine.commit(subject, {name});
    };
    for (int round = 0; round < rounds; ++round) {
        const auto r = std::to_string(round);
        // In turn: each replays the other's commit before its push.
        commit_on(m.one, "one: in turn " + r);
        made.push_back("one: in turn " + r);
        commit_on(m.two, "two: in turn " + r);
        made.push_back("two: in turn " + r);
        // At once: one of the two pushes is rejected for the other's.
        std::promise<void> go;
        auto started = go.get_future().share();
        const auto at_once = [&, started](const Machine& machine, std::string subject,
                                          std::string name) {
            started.wait();
            machine.write(name, subject + "\n");
            machine.commit(subject, {name});
        };
        std::thread first(at_once, std::cref(m.one), "one: at once " + r, "one-race-" + r + ".md");
        std::thread second(at_once, std::cref(m.two), "two: at once " + r, "two-race-" + r + ".md");
        go.set_value();
        first.join();
        second.join();
        made.push_back("one: at once " + r);
        made.push_back("two: at once " + r);
        EXPECT_EQ(m.one.record_failure(), std::nullopt) << "round " << round;
        EXPECT_EQ(m.two.record_failure(), std::nullopt) << "round " << round;
    }
    m.one.vell_ok(SYNC_PULL);
    m.two.vell_ok(SYNC_PULL);
    const auto on_remote = m.remote.subjects();
    for (const auto& subject : made) {
        EXPECT_TRUE(has(on_remote, subject)) << "\"" << subject << "\" did not reach the remote";
    }
    const auto remote_head = git_ok(m.remote.path(), {"rev-parse", AGENT_BRANCH});
    EXPECT_EQ(m.one.git({"rev-parse", AGENT_BRANCH}), remote_head);
    EXPECT_EQ(m.two.git({"rev-parse", AGENT_BRANCH}), remote_head);
}

// ---------------------------------------------------------------------------------------------
// 6. A worktree whose .git names its git directory relatively is found from anywhere.

TEST(AgentWork, ARelativeGitdirWithRebaseStateIsSettledFromAnotherDirectory) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    part_ways(machine, remote);
    const auto git_dir = machine.git_dir();
    const auto relative = fs::relative(git_dir, machine.worktree());
    write_text(machine.worktree() / ".git", "gitdir: " + relative.generic_string() + "\n");
    ASSERT_EQ(machine.git_dir(), git_dir) << "git does not read the relative gitdir line";
    ASSERT_NO_FATAL_FAILURE(leave_stopped_rebase(machine, true));
    const std::string notes = "notes: edited after the stop\n";
    machine.write(NOTES_FILE, notes);

    const auto elsewhere = machine.root() / "elsewhere";
    fs::create_directories(elsewhere);
    auto request = machine.command(SYNC_PULL);
    request.working_dir = elsewhere;
    const auto pulled = machine.run(request);
    EXPECT_EQ(pulled.exit_code, 0) << shown(pulled);
    EXPECT_EQ(leftovers(machine), std::vector<std::string>{});
    for (const auto& subject : LOCAL_SUBJECTS) {
        EXPECT_TRUE(has(machine.subjects(), subject)) << "\"" << subject << "\" is lost";
        EXPECT_TRUE(has(remote.subjects(), subject))
            << "\"" << subject << "\" is not on the remote";
    }
    EXPECT_TRUE(has(machine.subjects(), REMOTE_SUBJECT));
    EXPECT_EQ(machine.read(NOTES_FILE), notes)
        << "the agent's uncommitted edit of " << NOTES_FILE << " was lost";
}

// ---------------------------------------------------------------------------------------------
// Kill anywhere: a cycle killed at each of its steps loses nothing and leaves nothing.

#ifndef _WIN32  // signals, and the git that stops is a POSIX shell script

struct KillCase {
    const char* step;        // the step, for messages and the test's name
    const char* subcommand;  // the git subcommand that is that step
    int signal;
    const char* signal_name;
    bool leftover_rebase;  // an older version's stopped rebase is there to settle first
};

const KillCase KILLS[] = {
    {"Fetch", "fetch", SIGKILL, "SIGKILL", false},
    {"Fetch", "fetch", SIGINT, "SIGINT", false},
    {"Replay", "merge-tree", SIGKILL, "SIGKILL", false},
    {"Replay", "merge-tree", SIGINT, "SIGINT", false},
    {"Swap", "update-ref", SIGKILL, "SIGKILL", false},
    {"Swap", "update-ref", SIGINT, "SIGINT", false},
    {"WorktreeUpdate", "read-tree", SIGKILL, "SIGKILL", false},
    {"WorktreeUpdate", "read-tree", SIGINT, "SIGINT", false},
    {"Push", "push", SIGKILL, "SIGKILL", false},
    {"Push", "push", SIGINT, "SIGINT", false},
    {"LeftoverRebase", "rebase", SIGKILL, "SIGKILL", true},
    {"LeftoverRebase", "rebase", SIGINT, "SIGINT", true},
};

void PrintTo(const KillCase& c, std::ostream* out) {
    *out << c.step << " " << c.signal_name;
}

// The program a process runs, by its file name.
std::string program_of(int pid) {
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : exe.filename().string();
}

std::string kill_name(const testing::TestParamInfo<KillCase>& param) {
    return std::string(param.param.step) + "_" + param.param.signal_name;
}

class KilledCycle : public testing::TestWithParam<KillCase> {};

TEST_P(KilledCycle, LosesNothingAndLeavesNothing) {
    const KillCase& c = GetParam();
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    part_ways(machine, remote);
    if (c.leftover_rebase) {
        ASSERT_NO_FATAL_FAILURE(leave_stopped_rebase(machine, true));
    }
    const std::string notes = "notes: uncommitted before the kill\n";
    const std::string draft = "draft: before the kill\n";
    machine.write(NOTES_FILE, notes);
    machine.write("draft.md", draft);

    const PausedGit paused(c.subcommand);
    auto request = machine.command(SYNC_PULL);
    request.env.emplace_back("PATH", paused.path_value());
    auto running = start_vell(request);
    const auto stop =
        paused.wait_for_stop([&] { return has_ended(running); }, 20s * limit_stretch());
    if (!stop) {
        paused.release();
        FAIL() << "the cycle never reached " << c.step << " (git " << c.subcommand
               << "), so it cannot be killed there: " << shown(running.get());
    }
    ASSERT_EQ(program_of(stop->vell_pid), "vell") << "the stopped git's parent is not vell";
    ASSERT_EQ(::kill(stop->vell_pid, c.signal), 0);
    const auto killed = running.get();
    if (c.signal == SIGINT) {
        EXPECT_TRUE(!killed.signal && killed.exit_code == 130)
            << "vell did not exit with 130 on SIGINT"
            << (killed.signal ? " but died of the signal" : "") << " (" << shown(killed)
            << "); the interrupt handling is being built on another branch";
        EXPECT_TRUE(wait_until_ended(stop->git_pid, 5s * limit_stretch()))
            << "the git " << c.subcommand << " the interrupted vell started (pid " << stop->git_pid
            << ") is still running";
    }
    // After a SIGKILL nothing of vell's can stop its git, which goes on alone as a real one
    // would; after SIGINT this only ends a git that vell left behind.
    paused.release();
    if (!wait_until_ended(stop->git_pid, 10s * limit_stretch())) {
        ADD_FAILURE() << "the git " << c.subcommand << " of the killed vell (pid " << stop->git_pid
                      << ") is still running";
        ::kill(stop->git_pid, SIGKILL);
    }

    // The agent goes on: a file committed, more lines in its draft; then the next cycle.
    const std::string after = "after: committed after the kill\n";
    machine.write("after.md", after);
    machine.append("draft.md", "draft: after the kill\n");
    machine.commit("after the kill", {"after.md"});
    const auto next = machine.vell(SYNC_PULL);
    EXPECT_EQ(next.exit_code, 0) << "the next cycle: " << shown(next);

    std::vector<std::string> reported{BASE_SUBJECT, "after the kill"};
    reported.insert(reported.end(), LOCAL_SUBJECTS.begin(), LOCAL_SUBJECTS.end());
    int lost = 0;
    for (const auto& subject : reported) {
        const bool here = has(machine.subjects(), subject);
        const bool there = has(remote.subjects(), subject);
        lost += (here && there) ? 0 : 1;
        EXPECT_TRUE(here) << "the commit \"" << subject << "\", reported as done, is not on "
                          << AGENT_BRANCH;
        EXPECT_TRUE(there) << "the commit \"" << subject
                           << "\", reported as done, is not on the remote";
    }
    EXPECT_TRUE(has(machine.subjects(), REMOTE_SUBJECT));
    EXPECT_EQ(machine.on_branch(ELSEWHERE_FILE), ELSEWHERE_TEXT)
        << "the other machine's file is not on the branch: a commit undid the remote's work";
    EXPECT_EQ(machine.read(ELSEWHERE_FILE), ELSEWHERE_TEXT);
    const std::map<std::string, std::string> uncommitted = {
        {NOTES_FILE, notes}, {"draft.md", draft + "draft: after the kill\n"}, {"after.md", after}};
    for (const auto& [name, text] : uncommitted) {
        const auto now = machine.read(name);
        lost += now == text ? 0 : 1;
        EXPECT_EQ(now, text) << "the agent's " << name << " lost what it wrote";
    }
    const auto left = leftovers(machine);
    EXPECT_EQ(left, std::vector<std::string>{});
    std::cout << "agent-work: kill at " << c.step << " (git " << c.subcommand << ") with "
              << c.signal_name << ": " << lost << " of " << reported.size() + uncommitted.size()
              << " pieces of work lost, " << left.size() << " leftovers\n";
}

INSTANTIATE_TEST_SUITE_P(AgentWork, KilledCycle, testing::ValuesIn(KILLS), kill_name);

// A hook runner's time-out kills vell's whole group: vell and the git moving the agent's branch
// die together, the branch's lock left in the store's shared git directory (and, of a commit,
// HEAD's). The agent's next commit and the next cycle go on at once, not a minute later when
// the lock is old enough for anyone to call it stale.
struct GroupKillCase {
    const char* step;
    const char* subcommand;  // the git that moves the branch there
    bool cycle;              // a cycle's swap, else a commit
};

class KilledWithItsGit : public testing::TestWithParam<GroupKillCase> {};

TEST_P(KilledWithItsGit, LeavesNoLockThatBlocksTheAgent) {
    const GroupKillCase& c = GetParam();
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    part_ways(machine, remote);
    machine.write("killed.md", "in the commit that is killed\n");

    const PausedGit paused(c.subcommand);
    auto request = c.cycle
                       ? machine.command(SYNC_PULL)
                       : machine.command({"commit", AGENT_ID, "-m", "killed", "--", "killed.md"});
    request.env.emplace_back("PATH", paused.path_value());
    auto running = start_vell(request);
    const auto stop =
        paused.wait_for_stop([&] { return has_ended(running); }, 20s * limit_stretch());
    if (!stop) {
        paused.release();
        FAIL() << "vell never reached git " << c.subcommand << ": " << shown(running.get());
    }
    // What the git had taken when the group was killed.
    write_text(machine.common_dir() / "refs" / "heads" / (AGENT_BRANCH + ".lock"), "");
    if (!c.cycle) write_text(machine.git_dir() / "HEAD.lock", "");
    ASSERT_EQ(::kill(stop->vell_pid, SIGKILL), 0);
    ASSERT_EQ(::kill(stop->git_pid, SIGKILL), 0);
    (void)running.get();
    paused.release();

    machine.write("after.md", "committed after the kill\n");
    EXPECT_TRUE(machine.commit("after the kill", {"after.md"}));
    const auto next = machine.vell(SYNC_PULL);
    EXPECT_EQ(next.exit_code, 0) << "the next cycle: " << shown(next);
    EXPECT_EQ(leftovers(machine), std::vector<std::string>{});
    for (const auto& subject : {std::string("after the kill"), LOCAL_SUBJECTS.back()}) {
        EXPECT_TRUE(has(machine.subjects(), subject)) << "\"" << subject << "\" is lost";
        EXPECT_TRUE(has(remote.subjects(), subject))
            << "\"" << subject << "\" is not on the remote";
    }
    EXPECT_EQ(machine.read("killed.md"), "in the commit that is killed\n");
}

INSTANTIATE_TEST_SUITE_P(AgentWork, KilledWithItsGit,
                         testing::Values(GroupKillCase{"Commit", "commit", false},
                                         GroupKillCase{"Swap", "update-ref", true}),
                         [](const testing::TestParamInfo<GroupKillCase>& param) {
                             return std::string(param.param.step);
                         });

#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// Writes all along: cycle after cycle against a remote the other machine keeps moving.

TEST(AgentWork, WritesAllAlongThroughManyCyclesLoseNothing) {
    const int cycles = long_run_enabled() ? 40 : running_under_wine() ? 3 : 8;
    Remote remote;
    Machine one;
    Machine two;
    one.join(remote.url());
    // Files only the agent here changes, and files the other machine changes too: their first
    // line there, the end here, far enough apart to merge.
    const std::vector<std::string> own_tracked = {"own-0.md", "own-1.md"};
    const std::vector<std::string> shared = {"shared-0.md", "shared-1.md"};
    for (const auto& name : own_tracked) one.write(name, "own\n");
    for (const auto& name : shared) {
        std::string text = "header: first\n";
        for (int i = 1; i <= 10; ++i) text += "filler " + std::to_string(i) + "\n";
        one.write(name, text);
    }
    std::vector<std::string> first = own_tracked;
    first.insert(first.end(), shared.begin(), shared.end());
    one.commit("one: start", first);
    one.write("own-log-0.md", "log\n");
    one.write("own-log-1.md", "log\n");
    two.join(remote.url());
    two.vell_ok(SYNC_PULL);

    // The other machine: its own files and the first line of the shared ones, committed a few
    // times a second, as an agent there would at its busiest. Back to back with no pause at all,
    // its push would be under way nearly all the time and no other machine's could ever land:
    // a contest no pushing machine can win, which is not what users do.
    std::atomic<bool> done{false};
    std::mutex made_mutex;
    std::vector<std::string> made_there;
    std::thread other([&] {
        for (int i = 0; !done.load(); ++i) {
            const auto name = shared[static_cast<std::size_t>(i) % shared.size()];
            auto text = two.read(name).value_or("");
            text = "header: two " + std::to_string(i) +
                   text.substr(std::min(text.find('\n'), text.size()));
            two.write(name, text);
            two.write("two-" + std::to_string(i) + ".md", "two\n");
            const auto subject = "two: " + std::to_string(i);
            two.commit(subject, {name, "two-" + std::to_string(i) + ".md"});
            {
                const std::lock_guard lock(made_mutex);
                made_there.push_back(subject);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 67) % 200));
        }
    });

    AgentWriter writer(one.worktree(),
                       {"own-new",
                        {"own-log-0.md", "own-0.md", "shared-0.md", "own-log-1.md", "shared-1.md"},
                        {"own-1.md"}},
                       "w");
    writer.start();
    const auto zero = Clock::now();
    std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
    std::vector<std::string> made_here;
    for (int c = 0; c < cycles; ++c) {
        // Between cycles the agent goes on alone for a moment: its writes there must all stay.
        EXPECT_TRUE(writer.wait_for_writes(30, 10s * limit_stretch()));
        const auto began = Clock::now();
        if (c % 2 == 0) {
            const auto pulled = one.vell(SYNC_PULL);
            EXPECT_EQ(pulled.exit_code, 0) << "cycle " << c << ": " << shown(pulled);
        } else {
            const auto subject = "one: " + std::to_string(c);
            one.commit(subject, {"own-0.md", "shared-0.md"});
            made_here.push_back(subject);
        }
        windows.emplace_back(began, Clock::now());
    }
    writer.stop();
    done = true;
    other.join();
    EXPECT_EQ(writer.errors(), std::vector<std::string>{});
    // One more cycle, with the agent quiet: it too must keep everything.
    const auto began = Clock::now();
    one.vell_ok(SYNC_PULL);
    windows.emplace_back(began, Clock::now());

    const auto in_a_window = [&](const Write& write) {
        for (const auto& [from, to] : windows) {
            if (write.ended >= from && write.began <= to) return true;
        }
        return false;
    };
    const auto is_shared = [&](const Write& write) { return has(shared, write.path); };
    std::vector<const Write*> lost_own;
    std::vector<const Write*> lost_shared;
    std::size_t lost_in_window = 0;
    for (const Write* write : lost_writes(one, writer.writes())) {
        if (!is_shared(*write)) {
            lost_own.push_back(write);
        } else if (in_a_window(*write)) {
            // It ended after the cycle may have read the file: the merge may go without it.
            ++lost_in_window;
        } else {
            lost_shared.push_back(write);
        }
    }
    std::size_t to_shared = 0;
    std::size_t shared_in_window = 0;
    for (const auto& write : writer.writes()) {
        if (!is_shared(write)) continue;
        ++to_shared;
        if (in_a_window(write)) ++shared_in_window;
    }
    const auto lost = lost_own.size() + lost_shared.size() + lost_in_window;
    std::cout << "agent-work: " << writer.writes().size() << " writes, " << windows.size()
              << " cycles, " << lost << " lost (" << writer.writes().size() - to_shared
              << " writes to files only the agent changed, " << lost_own.size() << " lost; "
              << to_shared << " to files the other machine changed too, " << shared_in_window
              << " of them while a cycle ran, " << lost_in_window << " of those lost; "
              << lost_shared.size() << " lost outside a cycle; the other machine made "
              << made_there.size() << " commits)\n";
    EXPECT_TRUE(lost_own.empty()) << lost_own.size()
                                  << " writes to files only the agent changed are in neither its "
                                  << "worktree nor its branch:" << describe(lost_own, zero);
    EXPECT_TRUE(lost_shared.empty())
        << lost_shared.size() << " writes to files both sides changed, made while no cycle ran, "
        << "are in neither the worktree nor the branch:" << describe(lost_shared, zero);

    // And the cycles did their work: neither machine's record shows a failure (the other's
    // pushes are no failure), and every commit on both sides is on the remote and here.
    EXPECT_EQ(one.record_failure(), std::nullopt);
    EXPECT_EQ(two.record_failure(), std::nullopt);
    const auto on_remote = remote.subjects();
    const auto here = one.subjects();
    for (const auto& subject : made_here) {
        EXPECT_TRUE(has(on_remote, subject)) << "\"" << subject << "\" did not reach the remote";
    }
    for (const auto& subject : made_there) {
        EXPECT_TRUE(has(here, subject))
            << "the other machine's \"" << subject << "\" did not reach this one";
    }
}

}  // namespace
}  // namespace vell::test
