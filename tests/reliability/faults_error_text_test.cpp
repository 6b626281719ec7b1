// How much of a failing git's standard error the runner keeps: a flood must not reach the
// records and messages that quote it, and what is kept must still be whole characters.

#include <gtest/gtest.h>

#include "common/git/git_runner.hpp"
#include "platform/utf8.hpp"

#ifndef _WIN32
#include "common/support/fake_git.hpp"
#include "common/support/serial_lock.hpp"
#endif

namespace vell::tracked {

using namespace vell::git;
namespace {

constexpr std::size_t KEEP = std::size_t{32} * 1024;

TEST(KeptErrorText, UpToTwiceTheKeptSizeStaysWhole) {
    const std::string text(2 * KEEP, 'e');
    EXPECT_EQ(kept_error_text(text), text);
    EXPECT_EQ(kept_error_text(""), "");
}

TEST(KeptErrorText, LongerTextKeepsHeadAndTailAndCountsTheRest) {
    const std::string head(KEEP, 'h');
    const std::string tail(KEEP, 't');
    const struct {
        std::string middle;
        std::string line;
    } cases[] = {
        {"m", "\n[... 1 bytes left out ...]\n"},
        {std::string(std::size_t{5} * 1024 * 1024, 'm'), "\n[... 5242880 bytes left out ...]\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kept_error_text(head + c.middle + tail), head + c.line + tail)
            << c.middle.size() << " bytes in the middle";
    }
}

TEST(KeptErrorText, NeitherCutSplitsACharacter) {
    // "é" straddles the end of the head, "€" the start of the tail.
    const std::string text = std::string(KEEP - 1, 'a') + "\u00e9" + std::string(100, 'b') +
                             "\u20ac" + std::string(KEEP - 2, 'c');
    const auto kept = kept_error_text(text);
    EXPECT_TRUE(platform::is_valid_utf8(kept));
    EXPECT_EQ(kept, std::string(KEEP - 1, 'a') + "\n[... 105 bytes left out ...]\n" +
                        std::string(KEEP - 2, 'c'));
}

#ifndef _WIN32
// End to end: a git that writes 3 MiB of lines of two-byte characters and fails.
TEST(KeptErrorText, AFailingGitsFloodReachesTheCallerCutAndValid) {
    const auto lock = test::serial_lock();
    // 17 bytes a line, whole lines only.
    const test::FakeGit floods(
        "yes '\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9' | head -c 3145000 >&2\nexit 2\n");
    auto ran = run_git({"status"}, std::nullopt, std::chrono::seconds(20));
    ASSERT_FALSE(ran.has_value());
    ASSERT_EQ(ran.error().kind, GitRunError::Kind::NonZero);
    const auto& text = ran.error().stderr_text;
    EXPECT_LE(text.size(), 2 * KEEP + 64);
    EXPECT_TRUE(platform::is_valid_utf8(text));
    EXPECT_EQ(text.find("\uFFFD"), std::string::npos);
    EXPECT_NE(text.find(" bytes left out ...]\n"), std::string::npos);
}
#endif

}  // namespace
}  // namespace vell::tracked
