#include "common/sync/fetch_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/files.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"

namespace vell::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using vellery::SyncState;

milliseconds step() {
    return git::in_force(git::LIMIT_SYNC_STEP);
}
milliseconds most() {
    return git::in_force(git::LIMIT_FETCH_MAX);
}

TEST(FetchLimit, OnlyAPatientCycleTakesTheRecordsGrownLimitWithinItsBounds) {
    struct Case {
        const char* name;
        std::optional<milliseconds> kept;
        FetchPatience patience;
        milliseconds limit;
    };
    const Case cases[] = {
        {"nothing kept", std::nullopt, FetchPatience::Grown, step()},
        {"grown", 2 * step(), FetchPatience::Grown, 2 * step()},
        {"a commit's cycle", 2 * step(), FetchPatience::Step, step()},
        {"shorter than a step", step() / 2, FetchPatience::Grown, step()},
        {"past the most", 2 * most(), FetchPatience::Grown, most()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = test::record_with(SyncState::Enabled);
        if (c.kept) settings.fetch_limit_ms = static_cast<std::uint32_t>(c.kept->count());
        EXPECT_EQ(fetch_limit(settings, c.patience), c.limit);
    }
}

TEST(FetchLimit, ALimitRunIntoDoublesUpToTheMost) {
    EXPECT_EQ(grown_fetch_limit(step()), 2 * step());
    EXPECT_EQ(grown_fetch_limit(most() / 2 + 1ms), most());
    EXPECT_EQ(grown_fetch_limit(most()), most());
    // The product's figures: 30 s, then 60 s, 120 s, 240 s, 480 s, and ten minutes at most.
    EXPECT_EQ(git::LIMIT_FETCH_MAX, 600000ms);
}

class FetchLimits : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
        repos_.wire_origin(wt_);
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    }

    // The record as a new cycle finds it once the retry window has passed.
    void pass_retry_window() {
        auto record = repos_.record();
        record.next_retry_after_ts.reset();
        repos_.save(record);
    }

    std::optional<milliseconds> kept() {
        const auto record = repos_.record();
        if (!record.fetch_limit_ms) return std::nullopt;
        return milliseconds(*record.fetch_limit_ms);
    }

    test::AgentRepos repos_;
    fs::path wt_;
};

// A fetch that never ends runs into its limit: the record keeps twice that limit, the next patient
// cycle's fetch takes it (and, running into it too, doubles it again), and a commit's cycle keeps
// the step's limit and shortens nothing.
TEST_F(FetchLimits, AFetchThatRanIntoItsLimitGetsALongerOneNextTime) {
    const test::ShorterLimit shorter(git::LIMIT_SYNC_STEP, 150ms);
    test::FakeGit fake(test::FakeGit::Rules{"when any=fetch\nsleep 600000\nend\nreal\n"});

    auto first = run_sync("a-vintu", wt_, FetchPatience::Grown);
    ASSERT_EQ(first.cycles, 1);
    EXPECT_EQ(first.failure, "timeout");
    EXPECT_EQ(kept(), 2 * step());

    pass_retry_window();
    (void)run_sync("a-vintu", wt_, FetchPatience::Grown);
    EXPECT_EQ(kept(), 4 * step());

    pass_retry_window();
    (void)run_sync("a-vintu", wt_, FetchPatience::Step);
    EXPECT_EQ(kept(), 4 * step());
    EXPECT_EQ(repos_.record().consecutive_failures, 3u);
}

// A fetch that finishes keeps the grown limit: the link is as slow as before.
TEST_F(FetchLimits, ASuccessfulFetchKeepsTheGrownLimit) {
    auto record = repos_.record();
    record.fetch_limit_ms = static_cast<std::uint32_t>((2 * step()).count());
    repos_.save(record);
    const auto cycle = run_sync("a-vintu", wt_, FetchPatience::Grown);
    EXPECT_EQ(cycle.failure, std::nullopt);
    EXPECT_EQ(kept(), 2 * step());
}

// What a killed fetch left in the store's pack directory goes once no fetch can still be writing
// it; a recent one, and anything git finished, stay.
TEST_F(FetchLimits, ACycleRemovesOnlyOldTemporaryPacks) {
    const auto pack = repos_.seed() / "objects" / "pack";
    fs::create_directories(pack);
    const auto now = fs::file_time_type::clock::now();
    const auto old_enough = now - fetch_leftover_age() - 1min;
    const auto too_recent = now - fetch_leftover_age() + 1min;
    struct Leftover {
        std::string name;
        fs::file_time_type written;
        bool stays;
    };
    const std::vector<Leftover> leftovers = {
        {"tmp_pack_AbC123", old_enough, false},       {"tmp_idx_AbC123", old_enough, false},
        {".tmp-4242-pack-x.pack", old_enough, false}, {"tmp_pack_recent", too_recent, true},
        {"notes-of-someone", old_enough, true},
    };
    for (const auto& l : leftovers) {
        test::write_text(pack / l.name, "partial pack");
        fs::last_write_time(pack / l.name, l.written);
    }
    const auto cycle = run_sync("a-vintu", wt_);
    EXPECT_EQ(cycle.cycles, 1);
    for (const auto& l : leftovers) EXPECT_EQ(fs::exists(pack / l.name), l.stays) << l.name;
    EXPECT_GT(fetch_leftover_age(), most());
}

}  // namespace
}  // namespace vell::sync
