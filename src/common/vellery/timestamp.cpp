/*
 * Turns instants of whole seconds into text and back. The formatters split an instant into a
 * calendar date and a time of day, then append zero-padded decimal fields; the local form first
 * shifts the instant by the machine's offset from UTC. Parsing goes the other way: length and
 * separators first, then digits, then ranges, and only a real date and time is added up into an
 * instant. No state is kept here between calls.
 */
#include "common/vellery/timestamp.hpp"

#include <cstdint>

#include "platform/system.hpp"

namespace vell::vellery {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_days;

struct CalendarFields {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<seconds> time;
};

// Days are taken with floor, so an instant before 1970 belongs to the day it lies in.
CalendarFields utc_fields(TimePoint instant) {
    // With floor the remainder is never negative: one second before 1970 gives the day 1969-12-31
    // and 86399 seconds, so 23:59:59. Rounding toward zero would give 1970-01-01 and a negative
    // time.
    const auto day = floor<days>(instant);
    return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<seconds>{instant - day}};
}

// The width counts digits only, not the sign, and is a minimum: 7 at width 2 gives "07", -5 at
// width 4 gives "-0005", and a longer number is written whole.
void append_padded(std::string& out, long long value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out.push_back('-');
    if (static_cast<int>(digits.size()) < width) {
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    out += digits;
}

// Digits at [pos, pos + count) as a number; nothing when any of them is not an ASCII digit.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYY-MM-DD", `separator`, "hh:mm:ss".
void append_date_and_time(std::string& out, const CalendarFields& fields, char separator) {
    append_padded(out, static_cast<int>(fields.date.year()), 4);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(fields.date.month()), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(fields.date.day()), 2);
    out.push_back(separator);
    append_padded(out, fields.time.hours().count(), 2);
    out.push_back(':');
    append_padded(out, fields.time.minutes().count(), 2);
    out.push_back(':');
    append_padded(out, fields.time.seconds().count(), 2);
}

}  // namespace

std::string rfc3339_utc(TimePoint instant) {
    const auto fields = utc_fields(instant);
    std::string out;
    out.reserve(20);
    append_date_and_time(out, fields, 'T');
    out.push_back('Z');
    return out;
}

std::optional<TimePoint> parse_rfc3339_utc(std::string_view text) {
    // The exact length comes first because the fixed positions below are read unchecked.
    if (text.size() != 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year = read_digits(text, 0, 4);
    const auto month = read_digits(text, 5, 2);
    const auto day = read_digits(text, 8, 2);
    const auto hour = read_digits(text, 11, 2);
    const auto minute = read_digits(text, 14, 2);
    const auto second = read_digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Hour 24 and a leap second written as 60 are refused.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // This must come before the conversion to sys_days, which would carry a surplus day over:
    // 2023-02-29 would become 2023-03-01 instead of being refused.
    if (!date.ok()) return std::nullopt;

    return TimePoint{sys_days{date}} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           seconds{*second};
}

std::string compact_utc_stamp(TimePoint instant) {
    const auto fields = utc_fields(instant);
    std::string out;
    out.reserve(15);
    append_padded(out, static_cast<int>(fields.date.year()), 4);
    append_padded(out, static_cast<unsigned>(fields.date.month()), 2);
    append_padded(out, static_cast<unsigned>(fields.date.day()), 2);
    out.push_back('T');
    append_padded(out, fields.time.hours().count(), 2);
    append_padded(out, fields.time.minutes().count(), 2);
    append_padded(out, fields.time.seconds().count(), 2);
    return out;
}

std::string local_time_text(TimePoint instant) {
    const auto offset =
        platform::local_utc_offset(instant.time_since_epoch().count()).value_or(seconds{0});
    // The local wall clock as a UTC time of the same digits, so that one formatter serves both.
    const auto fields = utc_fields(instant + offset);
    std::string out;
    append_date_and_time(out, fields, ' ');
    const auto minutes_off = offset.count() / 60;
    // The sign is split off before dividing, so that hours and minutes are both positive: -12600
    // seconds are -210 minutes, written as " -03:30".
    const auto whole = minutes_off < 0 ? -minutes_off : minutes_off;
    out += minutes_off < 0 ? " -" : " +";
    append_padded(out, static_cast<int>(whole / 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<int>(whole % 60), 2);
    return out;
}

TimePoint utc_now() {
    return floor<seconds>(std::chrono::system_clock::now());
}

}  // namespace vell::vellery
