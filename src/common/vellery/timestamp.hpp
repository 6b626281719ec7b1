#pragma once
// The one text form of every timestamp the system writes: YYYY-MM-DDTHH:MM:SSZ in UTC, exactly
// 20 characters, so that two such texts compare byte-wise in time order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vell::vellery {

// Instants are held as whole seconds: the clock's own nanoseconds reach only the year 2262, and
// the text form promises the years 0000 to 9999.
using TimePoint = std::chrono::sys_seconds;

// Defined for the years 0000 to 9999.
std::string rfc3339_utc(TimePoint instant);
// A finer instant is floored to the second it lies in first: the fraction is dropped, not rounded.
template <class Duration>
std::string rfc3339_utc(std::chrono::sys_time<Duration> instant) {
    return rfc3339_utc(std::chrono::floor<std::chrono::seconds>(instant));
}

// Parses exactly the form rfc3339_utc writes; anything else gives nothing.
std::optional<TimePoint> parse_rfc3339_utc(std::string_view text);

// "%Y%m%dT%H%M%S" in UTC (15 characters), as used in the names of salvage aside directories.
std::string compact_utc_stamp(TimePoint instant);

// The instant in the machine's local time, for a person: "YYYY-MM-DD HH:MM:SS +HH:MM" (the
// offset from UTC at that instant); in UTC, "... +00:00", when the system cannot tell the
// offset.
std::string local_time_text(TimePoint instant);

// The current time (UTC clock of the platform), floored to its second.
TimePoint utc_now();

}  // namespace vell::vellery
