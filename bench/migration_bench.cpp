// The legacy layout migration's two costs. Migrating agents is paid once per leftover agent and is
// dominated by the git processes it starts, so it is set against the price of one git process in
// the same run. Finding nothing is paid by every store bootstrap, so it is set against the least
// any check could do (read the store root's metadata, test for the ghost repository, list the
// root) and must not grow with the number of worktrees.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/git/git_runner.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/tracked/migration.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string agent_id(std::int64_t n) {
    return "agent" + std::to_string(n);
}

fs::path store_root(const vell::test::TempDir& home) {
    return home / "psyches" / "tracked";
}

// A seeded store whose root holds the three legacy files of each of `agents` agents.
struct LegacyHome {
    vell::test::TempDir home;
    vell::test::HomeEnvGuard guard = vell::test::HomeEnvGuard::set(home.path());

    explicit LegacyHome(std::int64_t agents) {
        if (auto seed = vell::tracked::ensure_store(); !seed) {
            throw std::runtime_error("ensure_store: " + seed.error().display());
        }
        for (std::int64_t n = 0; n < agents; ++n) {
            for (const char* suffix : {".log", ".md", "-memformat.xml"}) {
                const auto written = vell::platform::write_file(
                    store_root(home) / (agent_id(n) + suffix), "legacy " + agent_id(n) + "\n");
                if (!written) throw std::runtime_error("cannot write a legacy file");
            }
        }
    }
};

std::size_t migrate() {
    auto migrated = vell::tracked::migrate_legacy_layout(true);
    if (!migrated) throw std::runtime_error("migration: " + migrated.error().display());
    return *migrated;
}

void BM_MigrateAgents(benchmark::State& state) {
    const std::int64_t agents = state.range(0);
    {
        // Counted once outside the timed loop: how many git processes one agent costs.
        LegacyHome one(1);
        vell::test::FakeGit recorder(vell::test::FakeGit::RECORD_AND_RUN_REAL);
        if (migrate() != 1) throw std::runtime_error("the agent was not migrated");
        state.counters["git_per_agent"] = static_cast<double>(recorder.invocations().size());
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto home = std::make_unique<LegacyHome>(agents);
        state.ResumeTiming();

        const auto migrated = migrate();

        state.PauseTiming();
        if (migrated != static_cast<std::size_t>(agents)) {
            state.SkipWithError("not every agent was migrated");
        }
        home.reset();
        state.ResumeTiming();
    }
    state.counters["agents"] = static_cast<double>(agents);
}
BENCHMARK(BM_MigrateAgents)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor under every git process the migration starts.
void BM_GitProcessBaseline(benchmark::State& state) {
    for (auto _ : state) {
        auto ran = vell::git::run_git({"--version"}, std::nullopt, 10s);
        if (!ran) {
            state.SkipWithError("git failed");
            break;
        }
        benchmark::DoNotOptimize(ran->data());
    }
}
BENCHMARK(BM_GitProcessBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store with `worktrees` agent worktrees and nothing left to migrate, built once per size for
// the whole run (Google Benchmark calls a benchmark function several times).
struct MigratedHome {
    vell::test::TempDir home;

    explicit MigratedHome(std::int64_t worktrees) {
        const auto guard = vell::test::HomeEnvGuard::set(home.path());
        if (auto seed = vell::tracked::ensure_store(); !seed) {
            throw std::runtime_error("ensure_store: " + seed.error().display());
        }
        for (std::int64_t n = 0; n < worktrees; ++n) {
            auto made = vell::tracked::ensure_worktree(agent_id(n));
            if (!made) throw std::runtime_error("ensure_worktree: " + made.error().display());
        }
    }
};

const MigratedHome& migrated_home(std::int64_t worktrees) {
    static std::map<std::int64_t, std::unique_ptr<MigratedHome>> homes;
    auto& home = homes[worktrees];
    if (!home) home = std::make_unique<MigratedHome>(worktrees);
    return *home;
}

void BM_NoopMigration(benchmark::State& state) {
    const auto& prepared = migrated_home(state.range(0));
    const auto guard = vell::test::HomeEnvGuard::set(prepared.home.path());
    {
        vell::test::FakeGit recorder(vell::test::FakeGit::RECORD_AND_RUN_REAL);
        if (migrate() != 0) throw std::runtime_error("a migrated store had leftovers");
        state.counters["git_processes"] = static_cast<double>(recorder.invocations().size());
    }
    for (auto _ : state) benchmark::DoNotOptimize(migrate());
    state.counters["worktrees"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NoopMigration)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_NoopFloorBaseline(benchmark::State& state) {
    const auto& prepared = migrated_home(state.range(0));
    const fs::path root = store_root(prepared.home);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vell::platform::metadata(root));
        benchmark::DoNotOptimize(vell::platform::exists_following_links(root / ".git"));
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(root)) {
            benchmark::DoNotOptimize(entry.symlink_status());
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
    }
    state.counters["worktrees"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NoopFloorBaseline)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
