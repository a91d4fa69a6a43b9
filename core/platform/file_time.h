#pragma once
// FileTime: a point in time as a file system records it.

#include <compare>
#include <cstdint>

namespace velmora::platform {

// Seconds and nanoseconds since 1970 (UTC); seconds are negative before.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

}  // namespace velmora::platform
