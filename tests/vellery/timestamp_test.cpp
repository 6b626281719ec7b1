/*
 * Checks the conversions between UTC time points and two text forms, a 20-character RFC 3339 text
 * and a compact stamp. One table drives both directions: its instants are formatted and compared
 * with the expected texts, and the same RFC 3339 texts are parsed back to whole seconds. Further
 * tests cover text ordering, malformed input, years beyond a 64-bit nanosecond count, and the
 * current time.
 */
#include "common/vellery/timestamp.hpp"

#include <gtest/gtest.h>

namespace vell::vellery {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Milliseconds, so that the cases can carry a fraction and still reach the year 9999.
using FineTime = sys_time<milliseconds>;

// Anything below a millisecond is cut off, so the 1ns in the 2199 case does not reach the instant.
FineTime at(year_month_day date, nanoseconds time_of_day) {
    // Added in milliseconds: a sum in nanoseconds would itself overflow past 2262.
    return FineTime{duration_cast<milliseconds>(sys_days{date}.time_since_epoch()) +
                    duration_cast<milliseconds>(time_of_day)};
}

// Both texts name the whole second at or before the instant. The RFC 3339 one is also input for
// the parse test, so it must be valid on its own.
struct FormatCase {
    const char* name;
    FineTime instant;
    const char* rfc3339;
    const char* compact;
};

// The case before 1970 tells floor from truncation: -500ms floors to -1s, which is 23:59:59, while
// cutting toward zero would give 1970-01-01T00:00:00Z.
const FormatCase FORMAT_CASES[] = {
    {"epoch", FineTime{}, "1970-01-01T00:00:00Z", "19700101T000000"},
    {"fraction dropped, not rounded", at(2024y / March / 5, 7h + 8min + 9s + 999ms),
     "2024-03-05T07:08:09Z", "20240305T070809"},
    {"half a second before 1970 belongs to the second before", FineTime{} - 500ms,
     "1969-12-31T23:59:59Z", "19691231T235959"},
    {"leap day, last second", at(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z",
     "20240229T235959"},
    {"before 1970, whole days", at(1901y / December / 14, 20h + 45min + 52s),
     "1901-12-14T20:45:52Z", "19011214T204552"},
    {"far future", at(2199y / December / 31, 23h + 59min + 59s + 1ns), "2199-12-31T23:59:59Z",
     "21991231T235959"},
    // Past the year 2262, where the clock's own nanoseconds end.
    {"2300", at(2300y / January / 1, 12h + 250ms), "2300-01-01T12:00:00Z", "23000101T120000"},
    {"last second of 9999", at(9999y / December / 31, 23h + 59min + 59s + 999ms),
     "9999-12-31T23:59:59Z", "99991231T235959"},
    {"first second of year 0", at(0y / January / 1, 0s), "0000-01-01T00:00:00Z", "00000101T000000"},
    {"1677, before the nanoseconds begin", at(1677y / September / 21, 0s), "1677-09-21T00:00:00Z",
     "16770921T000000"},
};

TEST(Timestamp, FormatsTheInstantInUtcWithoutFraction) {
    for (const auto& c : FORMAT_CASES) {
        SCOPED_TRACE(c.name);
        // Passed with its fraction, so dropping that is left to the formatter; the compact stamp
        // below gets an already floored value.
        const std::string text = rfc3339_utc(c.instant);
        EXPECT_EQ(text, c.rfc3339);
        EXPECT_EQ(text.size(), 20u);
        EXPECT_EQ(compact_utc_stamp(floor<seconds>(c.instant)), c.compact);
    }
}

TEST(Timestamp, ParseGivesBackTheWholeSecond) {
    for (const auto& c : FORMAT_CASES) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_rfc3339_utc(c.rfc3339);
        // ASSERT leaves the test here, because dereferencing an empty optional is undefined
        // behaviour.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, floor<seconds>(c.instant));
    }
}

// Plain string comparison matches time order only while fields are zero-padded and run from year
// to second: "09" sorts before "10", but "9" would not.
TEST(Timestamp, TextsCompareInTimeOrder) {
    const FineTime ordered[] = {
        at(0y / January / 1, 0h),
        at(1969y / December / 31, 23h + 59min + 59s),
        FineTime{},
        at(2024y / March / 5, 7h + 8min + 9s),
        at(2024y / March / 5, 7h + 8min + 10s),
        at(2024y / October / 1, 0h),
        at(2100y / January / 1, 0h),
        at(2300y / January / 1, 0h),
        at(9999y / December / 31, 23h + 59min + 59s),
    };
    for (std::size_t i = 1; i < std::size(ordered); ++i) {
        EXPECT_LT(rfc3339_utc(ordered[i - 1]), rfc3339_utc(ordered[i])) << "index " << i;
    }
}

// Several entries keep the right length of 20, such as the one ending in "ZZ" and those with a
// sign in place of a digit, so a length check alone cannot reject them. Others have the right
// shape but an impossible value, such as 29 February in 2023; a leap second, :60, is refused too.
TEST(Timestamp, ParseRejectsEveryOtherForm) {
    const char* const rejected[] = {
        "",
        "2024-03-05T07:08:09",
        "2024-03-05T07:08:09z",
        "2024-03-05t07:08:09Z",
        "2024-03-05 07:08:09Z",
        "2024-03-05T07:08:09.5Z",
        "2024-03-05T07:08:09+00:00",
        " 2024-03-05T07:08:09Z",
        "2024-03-05T07:08:09Z ",
        "2024/03/05T07:08:09Z",
        "2024-3-05T07:08:09ZZ",
        "2024-03-05T07:08:0xZ",
        "+024-03-05T07:08:09Z",
        "-024-03-05T07:08:09Z",
        "2024-03-05T-7:08:09Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T23:60:00Z",
        "2024-01-01T23:59:60Z",
    };
    for (const char* text : rejected) {
        EXPECT_FALSE(parse_rfc3339_utc(text).has_value()) << '"' << text << '"';
    }
}

// Every year of the form round-trips, far outside the span of a nanosecond clock too.
TEST(Timestamp, EveryYearOfTheFormRoundTrips) {
    // The 1677 and 2262 texts lie less than a second outside the range of signed 64-bit
    // nanoseconds since 1970.
    for (const char* text :
         {"0000-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "1969-12-31T23:59:59Z",
          "2262-04-11T23:47:17Z", "2300-06-15T12:00:00Z", "9999-12-31T23:59:59Z"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_rfc3339_utc(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(rfc3339_utc(*parsed), text);
    }
    // Compared with a calendar-built value, since a round trip alone would miss parse and format
    // errors that cancel out.
    EXPECT_EQ(parse_rfc3339_utc("2300-01-01T00:00:00Z"), TimePoint{sys_days{2300y / 1 / 1}});
}

TEST(Timestamp, NowIsAWholeFormattedInstant) {
    // Floored so the lower bound also holds if utc_now() returns whole seconds: 10.7 read here and
    // 10 there would otherwise fail.
    const auto before = floor<seconds>(system_clock::now());
    const auto now = utc_now();
    const auto after = system_clock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    auto parsed = parse_rfc3339_utc(rfc3339_utc(now));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, floor<seconds>(now));
}

}  // namespace
}  // namespace vell::vellery
