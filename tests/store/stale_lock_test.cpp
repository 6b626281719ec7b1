/*
 * Drives remove_stale_index_lock over real files and checks both what is left on disk and the
 * exact stderr text. The parameterised suite writes a lock, backdates it and derives "now" from
 * the modification time read back, so each row fixes the age the function sees. Two plain tests
 * pass the system clock instead and cover a missing lock and a directory with the lock's name.
 */
#include "common/tracked/stale_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "store/store_fixture.hpp"

namespace vell::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LockCase {
    const char* name;
    std::string content;
    // "now" minus the lock's modification time, as the rule sees it.
    std::chrono::milliseconds age;
    bool removed;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LockCase.
void PrintTo(const LockCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleLock : public testing::TestWithParam<LockCase> {};

TEST_P(StaleLock, OnlyAnEmptyLockOlderThanSixtyWholeSecondsIsRemoved) {
    test::StoreHome h;
    const auto lock = h.home / "wt" / "index.lock";
    test::write_text(lock, GetParam().content);
    // Comes after the write, which would otherwise reset the time. The hour itself decides no row,
    // since the age is added to the time read back.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - 3600s);
    // The rule's clock is the one the file system reports back, so the age is exact.
    auto meta = platform::metadata(lock);
    ASSERT_TRUE(meta);

    testing::internal::CaptureStderr();
    remove_stale_index_lock(lock, meta->modified + GetParam().age);
    const auto err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(!fs::exists(lock), GetParam().removed);
    if (GetParam().removed) {
        EXPECT_EQ(err, "tracked: removed stale index.lock at " + vellery::display_path(lock) +
                           " (>60s old, 0 bytes)\n");
    } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(test::read_text(lock), GetParam().content);
    }
}

// The 60.9 s row pins the rounding: it counts as 60 whole seconds, which is not more than 60, so
// the lock stays, while 61 s removes it. The one-byte row differs from the first only in content,
// so size alone spares it.
INSTANTIATE_TEST_SUITE_P(Locks, StaleLock,
                         testing::Values(LockCase{"EmptySixtyOneSeconds", "", 61s, true},
                                         LockCase{"EmptyOneHour", "", 3600s, true},
                                         LockCase{"EmptySixtyPointNineSeconds", "", 60900ms, false},
                                         LockCase{"EmptySixtySeconds", "", 60s, false},
                                         LockCase{"EmptyThirtySeconds", "", 30s, false},
                                         LockCase{"OneByteSixtyOneSeconds", "x", 61s, false},
                                         LockCase{"EmptyDatedInTheFuture", "", -5s, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(StaleLockMissing, NoLockIsSilent) {
    test::StoreHome h;
    testing::internal::CaptureStderr();
    remove_stale_index_lock(h.home / "index.lock", std::chrono::system_clock::now());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Also catches a call that creates something in the home.
    EXPECT_TRUE(fs::is_empty(h.home.path()));
}

TEST(StaleLockMissing, DirectoryNamedLikeTheLockIsLeftAlone) {
    test::StoreHome h;
    const auto lock = h.home / "index.lock";
    fs::create_directory(lock);
    // Dated an hour back so that a young age cannot be what spares the directory.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - 3600s);
    testing::internal::CaptureStderr();
    remove_stale_index_lock(lock, std::chrono::system_clock::now());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_directory(lock));
}

}  // namespace
}  // namespace vell::tracked
