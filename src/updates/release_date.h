#pragma once
// The publication time of a release: read from RFC 3339 text, shown as
// "2025-03-01 9:05:00.0 +00:00:00" (local time of its own UTC offset).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::updates {

struct ReleaseDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
};

// "2025-03-01T09:05:00Z", "2025-03-01t09:05:00.25+02:00"; digits beyond nanoseconds are dropped.
std::expected<ReleaseDate, std::string> parse_rfc3339(std::string_view text);

// Date, blank, hour without leading zero, minutes, seconds, the fraction without trailing zeros
// (at least one digit), blank, and the offset as sign, hours, minutes and seconds.
std::string format_release_date(const ReleaseDate& date);

}  // namespace velmora::updates
