#pragma once
// The one text form of every timestamp the system writes: YYYY-MM-DDTHH:MM:SSZ in UTC, exactly
// 20 characters, so that two such texts compare byte-wise in time order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vell::vellery {

using TimePoint = std::chrono::system_clock::time_point;

// The fraction of a second is dropped, not rounded. Defined for the years 0000 to 9999.
std::string rfc3339_utc(TimePoint instant);

// Parses exactly the form rfc3339_utc writes; anything else gives nothing.
std::optional<TimePoint> parse_rfc3339_utc(std::string_view text);

// "%Y%m%dT%H%M%S" in UTC (15 characters), as used in the names of salvage aside directories.
std::string compact_utc_stamp(TimePoint instant);

// The current time (UTC clock of the platform).
TimePoint utc_now();

}  // namespace vell::vellery
