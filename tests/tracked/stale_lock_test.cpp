/*
 * Checks when remove_stale_index_lock deletes a lock file and what it prints to stderr. The
 * parameterized test writes a lock, reads its modification time back and passes that time plus a
 * chosen age as the current time, so no case has to wait. The two remaining tests cover a path
 * with no lock and a directory in the lock's place, both of which must stay silent.
 */
#include "common/tracked/stale_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "tracked/store_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vell::tracked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dates a directory back by `age`. The C++ library of mingw-w64 sets the times of files only.
void backdate_directory(const fs::path& dir, std::chrono::seconds age) {
#ifdef _WIN32
    // A directory handle can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and SetFileTime needs
    // FILE_WRITE_ATTRIBUTES.
    HANDLE handle = CreateFileW(dir.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "cannot open " << dir;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The union joins both halves into 64 bits so that the subtraction can borrow from the high
    // part; 3600 s is 36,000,000,000 steps, more than 32 bits hold.
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    ticks.QuadPart -= static_cast<ULONGLONG>(age.count()) * 10'000'000;  // 100 ns steps
    FILETIME then{ticks.LowPart, ticks.HighPart};
    // The result is kept until the handle is closed, because a failing ASSERT_TRUE returns at
    // once.
    const bool set = SetFileTime(handle, nullptr, nullptr, &then) != 0;
    CloseHandle(handle);
    ASSERT_TRUE(set) << "cannot date " << dir;
#else
    fs::last_write_time(dir, fs::file_time_type::clock::now() - age);
#endif
}

struct LockCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string content;
    // "now" minus the lock's modification time, as the rule sees it.
    std::chrono::milliseconds age;
    bool removed;
};

void PrintTo(const LockCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleLock : public testing::TestWithParam<LockCase> {};

TEST_P(StaleLock, OnlyAnEmptyLockOlderThanSixtyWholeSecondsIsRemoved) {
    test::StoreHome h;
    const auto lock = h.home() / "wt" / "index.lock";
    test::write_text(lock, GetParam().content);
    // On disk every lock is an hour old, so a rule that read the real clock instead of its
    // argument would fail the thirty-second case.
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

// Ages count in whole seconds: 60.9 s truncates to 60, which is not above 60, while 61 s is.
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
    remove_stale_index_lock(h.home() / "index.lock", std::chrono::system_clock::now());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_empty(h.home()));
}

TEST(StaleLockMissing, DirectoryNamedLikeTheLockIsLeftAlone) {
    test::StoreHome h;
    const auto lock = h.home() / "index.lock";
    fs::create_directory(lock);
    // The age is past the limit, so only being a directory can spare it. The wrapper ends the test
    // if a fatal assertion fails inside the helper.
    ASSERT_NO_FATAL_FAILURE(backdate_directory(lock, 3600s));
    testing::internal::CaptureStderr();
    remove_stale_index_lock(lock, std::chrono::system_clock::now());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_directory(lock));
}

}  // namespace
}  // namespace vell::tracked
