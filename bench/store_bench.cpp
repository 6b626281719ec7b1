// The store's cost per call against the bare price of the git processes it starts: the same git
// commands spawned back to back with posix_spawnp and waitpid, in the same run and the same home.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/provenance.hpp"
#include "common/git/store_error.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using vell::git::StoreError;

constexpr const char* AGENT = "bench";

// One warm store for the whole run: seeded, with the agent's worktree in place.
struct WarmStore {
    vell::test::TempDir home;
    vell::test::HomeEnvGuard guard = vell::test::HomeEnvGuard::set(home.path());
    fs::path worktree;
    fs::path seed;
    unsigned counter = 0;

    WarmStore() {
        auto made = vell::tracked::ensure_worktree(AGENT);
        if (!made) throw std::runtime_error("ensure_worktree: " + made.error().display());
        worktree = *made;
        seed = home / "psyches" / "tracked" / "seed";
    }

    // A change for every commit, so that git always has something to record.
    void touch_payload() {
        auto written =
            vell::platform::write_file(worktree / "payload.md", std::to_string(++counter) + "\n");
        if (!written) throw std::runtime_error("cannot write the payload");
    }
};

WarmStore& warm() {
    static WarmStore store;
    return store;
}

// Commits on the agent's branch; checked around the timed loops so that a baseline whose commits
// silently failed cannot pass for a fast one.
double branch_commits(const WarmStore& store) {
    auto counted = vell::test::git_in(store.worktree, {"rev-list", "--count", "HEAD"});
    return std::stod(counted.out);
}

// Git processes one call starts, counted by a recording git on PATH outside the timed loop.
template <typename Call>
double git_processes_of(Call call) {
    vell::test::FakeGit fake(vell::test::FakeGit::RECORD_AND_RUN_REAL);
    call();
    return static_cast<double>(fake.invocations().size());
}

void commit_once(WarmStore& store) {
    store.touch_payload();
    auto committed = vell::tracked::commit_agent_payload(AGENT, {"payload.md"}, "bench commit");
    if (!committed) throw std::runtime_error("commit: " + committed.error().display());
}

void BM_CommitAgentPayload(benchmark::State& state) {
    auto& store = warm();
    state.counters["git_processes"] = git_processes_of([&] { commit_once(store); });
    const double before = branch_commits(store);
    for (auto _ : state) commit_once(store);
    state.counters["commits_per_call"] =
        (branch_commits(store) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitAgentPayload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnsureExistingWorktree(benchmark::State& state) {
    auto& store = warm();
    auto once = [] {
        auto made = vell::tracked::ensure_worktree(AGENT);
        if (!made) throw std::runtime_error("ensure_worktree: " + made.error().display());
        benchmark::DoNotOptimize(made);
    };
    (void)store;
    state.counters["git_processes"] = git_processes_of(once);
    for (auto _ : state) once();
}
BENCHMARK(BM_EnsureExistingWorktree)->Unit(benchmark::kMillisecond)->UseRealTime();

// Incompressible bytes, so that git's compression gets no easier than a real log's.
std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

// A long daemon.log of 20 MB or 100 MB committed through the store: each call must commit (the
// limits of "add" and "commit" grow with the bytes staged), which commits_per_call shows; the
// time is set against the same bytes staged and committed by git alone below.
void BM_CommitLargePayload(benchmark::State& state) {
    auto& store = warm();
    const auto size = static_cast<std::size_t>(state.range(0)) * 1'000'000;
    const double before = branch_commits(store);
    unsigned round = 0;
    std::int64_t failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!vell::platform::write_file(store.worktree / "daemon.log", noise(size, ++round))) {
            throw std::runtime_error("cannot write daemon.log");
        }
        state.ResumeTiming();
        auto committed =
            vell::tracked::commit_agent_payload(AGENT, {"daemon.log"}, "large payload");
        if (!committed) ++failures;
    }
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["commits_per_call"] =
        (branch_commits(store) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitLargePayload)
    ->Arg(20)
    ->Arg(100)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if !defined(_WIN32)

// git with these arguments, output to the null device, waited for; nothing else.
void spawn_git(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "git";
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawnp git failed");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
}

// The commands of one payload commit in the order the store runs them: the bootstrap's prune,
// provisioning's prune, the add, the four stamp queries in the current directory, the commit.
std::vector<std::vector<std::string>> payload_commands(const WarmStore& store) {
    const auto seed = vell::platform::path_text_lossy(store.seed);
    const auto wt = vell::platform::path_text_lossy(store.worktree);
    const auto here = vell::platform::path_text_lossy(vell::platform::current_dir().value_or("."));
    const std::string message =
        "bench commit\n\n" + vell::git::format_stamp(vell::git::collect_provenance());
    std::vector<std::string> commit{"-C", wt};
    for (const auto& arg : vell::git::commit_identity_args()) commit.push_back(arg);
    commit.insert(commit.end(), {"commit", "--allow-empty-message", "-m", message});
    return {
        {"-C", seed, "worktree", "prune"},
        {"-C", seed, "worktree", "prune"},
        {"-C", wt, "--literal-pathspecs", "add", "--", "payload.md"},
        {"-C", here, "rev-parse", "--show-toplevel"},
        {"-C", here, "rev-parse", "HEAD"},
        {"-C", here, "rev-parse", "--abbrev-ref", "HEAD"},
        {"-C", here, "log", "-1", "--pretty=%s"},
        commit,
    };
}

void BM_CommitBareSpawnBaseline(benchmark::State& state) {
    auto& store = warm();
    const auto commands = payload_commands(store);
    state.counters["git_processes"] = static_cast<double>(commands.size());
    const double before = branch_commits(store);
    for (auto _ : state) {
        store.touch_payload();
        for (const auto& args : commands) spawn_git(args);
    }
    state.counters["commits_per_call"] =
        (branch_commits(store) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitBareSpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitLargeBareSpawnBaseline(benchmark::State& state) {
    auto& store = warm();
    const auto size = static_cast<std::size_t>(state.range(0)) * 1'000'000;
    const auto wt = vell::platform::path_text_lossy(store.worktree);
    std::vector<std::string> commit{"-C", wt};
    for (const auto& arg : vell::git::commit_identity_args()) commit.push_back(arg);
    commit.insert(commit.end(), {"commit", "-m", "large payload"});
    const double before = branch_commits(store);
    unsigned round = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        if (!vell::platform::write_file(store.worktree / "daemon.log", noise(size, ++round))) {
            throw std::runtime_error("cannot write daemon.log");
        }
        state.ResumeTiming();
        spawn_git({"-C", wt, "add", "--", "daemon.log"});
        spawn_git(commit);
    }
    state.counters["commits_per_call"] =
        (branch_commits(store) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitLargeBareSpawnBaseline)
    ->Arg(20)
    ->Arg(100)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EnsureWorktreeBareSpawnBaseline(benchmark::State& state) {
    auto& store = warm();
    const std::vector<std::string> prune{"-C", vell::platform::path_text_lossy(store.seed),
                                         "worktree", "prune"};
    state.counters["git_processes"] = 2;
    for (auto _ : state) {
        spawn_git(prune);
        spawn_git(prune);
    }
}
BENCHMARK(BM_EnsureWorktreeBareSpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();
