#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/support/temp_dir.hpp"
#include "platform/process.hpp"

namespace vell::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FileLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    test::TempDir dir;
    const auto path = dir / "cycle.lock";
    auto first = FileLock::try_lock(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();

    auto second = FileLock::try_lock(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), lock_busy());
    const auto start = Clock::now();
    auto waited = FileLock::lock_within(path, 300ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), lock_busy());
    EXPECT_GE(Clock::now() - start, 300ms);

    first->release();
    EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, AWaiterGetsTheLockAsSoonAsTheHolderLetsGo) {
    test::TempDir dir;
    const auto path = dir / "cycle.lock";
    auto held = FileLock::try_lock(path);
    ASSERT_TRUE(held.has_value());
    std::thread holder([lock = std::move(*held)]() mutable {
        std::this_thread::sleep_for(300ms);
        lock.release();
    });
    const auto start = Clock::now();
    auto waited = FileLock::lock_within(path, 10s);
    const auto took = Clock::now() - start;
    holder.join();
    EXPECT_TRUE(waited.has_value());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
}

TEST(FileLock, AFileThatCannotBeCreatedIsAnErrorNotBusy) {
    test::TempDir dir;
    auto taken = FileLock::try_lock(dir / "missing-dir" / "cycle.lock");
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error(), lock_busy());
}

#ifndef _WIN32
// The system lets go of a dead holder's lock: nothing stale is left to clean up. The holder is
// util-linux "flock", which takes the same kind of lock, killed (SIGKILL) at its limit.
TEST(FileLock, ReleasedWhenItsHolderIsKilled) {
    test::TempDir dir;
    const auto path = dir / "cycle.lock";
    ProcessRequest holder;
    holder.program = "flock";
    holder.args = {path.string(), "sleep", "30"};
    holder.limit = 1500ms;
    std::expected<ProcessResult, ProcessError> ran;
    std::thread runner([&] { ran = run_process(holder); });
    bool seen_held = false;
    for (auto until = Clock::now() + 1s; Clock::now() < until && !seen_held;) {
        auto probe = FileLock::try_lock(path);
        seen_held = !probe && probe.error() == lock_busy();
        if (!seen_held) std::this_thread::sleep_for(10ms);
    }
    auto waited = FileLock::lock_within(path, 20s);
    runner.join();
    if (!ran) GTEST_SKIP() << "no util-linux flock here";
    ASSERT_TRUE(seen_held) << "the holder never took the lock";
    EXPECT_TRUE(ran->timed_out);
    EXPECT_TRUE(waited.has_value()) << "the dead holder's lock was not released";
}
#endif

}  // namespace
}  // namespace vell::platform
