#pragma once
// Internal: an ICC profile cut down to what Little CMS reads to convert colours (the header and the
// tables, curves, colorants and white point of its tags), so that measurement data and private
// tags, which it never reads, cost neither a copy nor a place in the cache.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::engine::detail {

// The profile without the tags a conversion never reads: nothing when it has none of those, when
// its tag table is not one that can be rewritten safely (the profile is then read as it is), or
// when the cut would be larger than `most` bytes (it is then not made).
std::optional<std::vector<std::uint8_t>> conversion_tags_only(std::span<const std::uint8_t> profile,
                                                              std::size_t most = SIZE_MAX);

}  // namespace velmora::engine::detail
