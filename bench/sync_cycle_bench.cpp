// What the sync cycle costs against plain git doing the same exchange with the same kind of
// remote, in the same run, call for call. The remotes are bare repositories reached through
// their file path, so the network costs next to nothing and what is measured is the cycle's own
// work: its git processes and the library's between them.
//
// BM_CommitSyncOn: a payload commit with sync on, the remote already holding everything but the
// new commit, against the same commit with sync off followed by a plain "git fetch" and "git
// push" of the agent's branch.
// BM_CycleRemoteMovedOn: one cycle after another machine pushed a commit to the agent's branch
// while the agent made one of its own, against a plain clone in the same state running "git
// pull --rebase" and "git push". The two sides change different files: the common case.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/store_error.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/time.h>
#endif

namespace {

namespace fs = std::filesystem;
using vell::vellery::SyncState;

constexpr const char* AGENT = "bench";
// Each call changes the repositories (a commit, a push) and needs a setup outside the timing, so
// the number of calls is fixed rather than grown until a minimum time is reached: with five
// repetitions the program stays well under a minute on a 2-core machine.
constexpr int CALLS_PER_RUN = 5;

std::string text(const fs::path& path) {
    return vell::platform::path_text_lossy(path);
}

std::string command_line(const std::vector<std::string>& args) {
    std::string line = "git";
    for (const auto& arg : args) line += " " + arg;
    return line;
}

// git -C dir args..., which must succeed; its standard output, trimmed of the final newline.
std::string must_git(const fs::path& dir, const std::vector<std::string>& args) {
    auto ran = vell::test::git_in(dir, args);
    if (!ran.succeeded()) {
        throw std::runtime_error(command_line(args) + " in " + text(dir) + ": " + ran.err);
    }
    while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
    return ran.out;
}

void write(const fs::path& file, const std::string& content) {
    if (!vell::platform::write_file(file, content)) {
        throw std::runtime_error("cannot write " + text(file));
    }
}

// A plain clone of `remote` on `branch`, with an identity in its local config, as a user's clone
// has one.
void clone_branch(const fs::path& remote, const std::string& branch, const fs::path& into) {
    must_git(into.parent_path(), {"clone", "-q", "-b", branch, text(remote), text(into)});
    must_git(into, {"config", "user.name", "Plain User"});
    must_git(into, {"config", "user.email", "plain@localhost.invalid"});
}

// git with these arguments, no limit, its output on the null device and its errors kept for the
// message: about the least a caller could do to run it. A failure stops the run, so that a
// baseline that did nothing cannot pass for a fast one.
void spawn_git(const std::vector<std::string>& args) {
    vell::platform::ProcessRequest request;
    request.program = "git";
    request.args = args;
    request.stdout_mode = vell::platform::OutputMode::Null;
    auto ran = vell::platform::run_process(request);
    if (!ran || !ran->succeeded()) {
        throw std::runtime_error(command_line(args) +
                                 " failed: " + (ran ? ran->err : "cannot start"));
    }
}

// The agent's store with sync wired to a bare remote that holds its branch, and another clone of
// that remote standing in for the agent on another machine; the same three for plain git: a
// bare remote with the same history, the plain user's clone and another clone.
struct Exchange {
    vell::test::TempDir home;
    vell::test::HomeEnvGuard guard = vell::test::HomeEnvGuard::set(home.path());
    vell::test::TempDir elsewhere;
    std::string branch = vell::tracked::branch_name(vell::tracked::WorktreeKind::Agent, AGENT);
    fs::path remote = elsewhere / "remote.git";
    fs::path other = elsewhere / "other";
    fs::path plain_remote = elsewhere / "plain-remote.git";
    fs::path plain = elsewhere / "plain";
    fs::path plain_other = elsewhere / "plain-other";
    fs::path worktree;
    unsigned counter = 0;

    Exchange() {
        must_git(elsewhere.path(), {"init", "-q", "--bare", text(remote)});
        must_git(elsewhere.path(), {"init", "-q", "--bare", text(plain_remote)});
        set_sync(SyncState::Enabled);
        auto made = vell::tracked::ensure_worktree(AGENT);
        if (!made) throw std::runtime_error("ensure_worktree: " + made.error().display());
        worktree = *made;
        // The first cycle creates the branch on the remote.
        commit_payload();
        if (!remote_has_head(worktree, remote)) {
            throw std::runtime_error("the first sync did not push " + branch);
        }
        clone_branch(remote, branch, other);
        must_git(worktree, {"push", "-q", text(plain_remote), branch});
        clone_branch(plain_remote, branch, plain);
        clone_branch(plain_remote, branch, plain_other);
    }

    void set_sync(SyncState state) {
        vell::vellery::SyncSettings settings;
        settings.state = state;
        settings.remote_url = text(remote);
        if (!vell::vellery::save_sync_settings(settings)) {
            throw std::runtime_error("cannot save the sync settings");
        }
    }

    // A new version of the agent's file, so that every commit has something to record.
    void touch(const fs::path& dir) {
        write(dir / "payload.md", "payload " + std::to_string(++counter) + "\n");
    }

    void commit_payload() {
        touch(worktree);
        auto committed = vell::tracked::commit_agent_payload(AGENT, {"payload.md"}, "bench");
        if (!committed) throw std::runtime_error("commit: " + committed.error().display());
    }

    // One commit of the agent's that the remote does not have yet, made with plain git so that
    // no cycle runs.
    void commit_locally(const fs::path& dir) {
        touch(dir);
        must_git(dir, {"add", "payload.md"});
        std::vector<std::string> commit = vell::git::commit_identity_args();
        commit.insert(commit.end(), {"commit", "-q", "-m", "local"});
        must_git(dir, commit);
    }

    // Another machine brings its clone up to date and pushes one commit of its own to the branch.
    void push_from_elsewhere(const fs::path& clone) {
        must_git(clone, {"fetch", "-q", "origin", branch});
        must_git(clone, {"reset", "-q", "--hard", "FETCH_HEAD"});
        write(clone / "elsewhere.md", "elsewhere " + std::to_string(++counter) + "\n");
        must_git(clone, {"add", "elsewhere.md"});
        must_git(clone, {"commit", "-q", "-m", "elsewhere"});
        must_git(clone, {"push", "-q", "origin", "HEAD:" + branch});
    }

    // The remote's branch is the clone's HEAD: everything was pushed and nothing else came in.
    bool remote_has_head(const fs::path& clone, const fs::path& bare) {
        return must_git(clone, {"rev-parse", "HEAD"}) == must_git(bare, {"rev-parse", branch});
    }
};

Exchange& exchange() {
    static Exchange instance;
    return instance;
}

// Git processes one call starts, counted by a recording git on PATH outside the timed loop.
template <typename Call>
double git_processes_of(Call call) {
    vell::test::FakeGit fake(vell::test::FakeGit::RECORD_AND_RUN_REAL);
    call();
    return static_cast<double>(fake.invocations().size());
}

// Processor seconds, user and system, of this process and of every child it has waited for
// (git's own children, which git waits for, included).
double cpu_seconds() {
    double total = 0;
#if !defined(_WIN32)
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        if (getrusage(who, &usage) != 0) continue;
        for (const timeval& spent : {usage.ru_utime, usage.ru_stime}) {
            total += static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_usec) / 1e6;
        }
    }
#endif
    return total;
}

// What calls cost: the time they took, and the processor time they and their children used. On
// a machine shared with other work the first swings with the load; the second hardly does.
struct Cost {
    double wall = 0;
    double cpu = 0;

    Cost& operator+=(const Cost& other) {
        wall += other.wall;
        cpu += other.cpu;
        return *this;
    }
};

template <typename Call>
Cost cost_of(Call call) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(end - start).count(), cpu_seconds() - cpu_before};
}

// One side of a comparison: what is set up before each call, outside the timing; the call; and
// whether it did its work, looked at afterwards, also outside the timing.
struct Side {
    std::function<void()> prepare;
    std::function<void()> call;
    std::function<bool()> done;
};

// Both sides once per iteration, each timed on its own, taking turns at going first so that
// neither always finds what the other warmed. The machine is shared: its load drifts, and two
// calls a fraction of a second apart see much the same load, where two benchmarks run one after
// the other would not. The benchmark's time is ours per call; the counters carry the baseline's,
// the ratio of the two totals, the same for processor time, and the calls of either side that
// did not do their work (a figure with any is worthless).
// The git processes of each side are counted once, on the first repetition: counting costs a
// call of each and a shell around every git.
struct GitCounts {
    double ours = -1;
    double baseline = -1;
};

void compare(benchmark::State& state, const Side& ours, const Side& baseline, GitCounts& counts) {
    if (counts.ours < 0) {
        ours.prepare();
        counts.ours = git_processes_of(ours.call);
        baseline.prepare();
        counts.baseline = git_processes_of(baseline.call);
    }
    state.counters["git_processes"] = counts.ours;
    state.counters["baseline_git_processes"] = counts.baseline;

    Cost ours_total;
    Cost baseline_total;
    int failed = 0;
    bool ours_first = true;
    for (auto _ : state) {
        Cost ours_cost;
        auto run_ours = [&] {
            ours.prepare();
            ours_cost = cost_of(ours.call);
            if (!ours.done()) ++failed;
        };
        auto run_baseline = [&] {
            baseline.prepare();
            baseline_total += cost_of(baseline.call);
            if (!baseline.done()) ++failed;
        };
        if (ours_first) {
            run_ours();
            run_baseline();
        } else {
            run_baseline();
            run_ours();
        }
        ours_first = !ours_first;
        ours_total += ours_cost;
        state.SetIterationTime(ours_cost.wall);
    }
    const auto calls = static_cast<double>(state.iterations());
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["baseline_ms"] = baseline_total.wall * 1000 / calls;
    state.counters["ratio"] = ratio(ours_total.wall, baseline_total.wall);
    state.counters["cpu_ms"] = ours_total.cpu * 1000 / calls;
    state.counters["baseline_cpu_ms"] = baseline_total.cpu * 1000 / calls;
    state.counters["cpu_ratio"] = ratio(ours_total.cpu, baseline_total.cpu);
    state.counters["failed_calls"] = failed;
}

void BM_CommitSyncOn(benchmark::State& state) {
    auto& ex = exchange();
    const std::vector<std::string> fetch{"-C", text(ex.worktree), "fetch", "origin", ex.branch};
    const std::vector<std::string> push{"-C", text(ex.worktree), "push", "origin", ex.branch};
    auto pushed = [&] { return ex.remote_has_head(ex.worktree, ex.remote); };
    const Side ours{
        [&] { ex.set_sync(SyncState::Enabled); },
        [&] { ex.commit_payload(); },
        pushed,
    };
    const Side baseline{
        [&] { ex.set_sync(SyncState::Unset); },
        [&] {
            ex.commit_payload();
            spawn_git(fetch);
            spawn_git(push);
        },
        pushed,
    };
    static GitCounts counts;
    compare(state, ours, baseline, counts);
}
BENCHMARK(BM_CommitSyncOn)
    ->Iterations(CALLS_PER_RUN)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_CycleRemoteMovedOn(benchmark::State& state) {
    auto& ex = exchange();
    vell::sync::CycleReport report;
    const Side ours{
        [&] {
            ex.set_sync(SyncState::Enabled);
            ex.push_from_elsewhere(ex.other);
            ex.commit_locally(ex.worktree);
        },
        [&] { report = vell::sync::run_sync(ex.branch, ex.worktree); },
        [&] {
            return report.cycles == 1 && !report.failure &&
                   ex.remote_has_head(ex.worktree, ex.remote);
        },
    };
    const std::vector<std::string> pull{"-C", text(ex.plain), "pull", "-q", "--rebase"};
    const std::vector<std::string> push{"-C", text(ex.plain), "push", "-q", "origin", ex.branch};
    const Side baseline{
        [&] {
            ex.push_from_elsewhere(ex.plain_other);
            ex.commit_locally(ex.plain);
        },
        [&] {
            spawn_git(pull);
            spawn_git(push);
        },
        [&] { return ex.remote_has_head(ex.plain, ex.plain_remote); },
    };
    static GitCounts counts;
    compare(state, ours, baseline, counts);
}
BENCHMARK(BM_CycleRemoteMovedOn)
    ->Iterations(CALLS_PER_RUN)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
