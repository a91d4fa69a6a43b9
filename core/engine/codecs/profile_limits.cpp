#include "core/engine/codecs/profile_limits.h"

#include <algorithm>
#include <cstring>

#include "core/engine/messages.h"

namespace velmora::engine {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t be16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}

// a × b, held at the table limit's next value so that no product of grid points overflows.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kOver = kMaxProfileTableBytes + 1;
  if (a == 0 || b == 0) return 0;
  return a > kOver / b ? kOver : std::min(a * b, kOver);
}

// The bytes of a grid of `inputs` axes of the given points each, `outputs` samples of `unit` bytes a
// node.
std::uint64_t grid_bytes(const std::uint8_t* points, unsigned inputs, unsigned outputs, unsigned unit) {
  std::uint64_t n = 1;
  for (unsigned i = 0; i < inputs; ++i) n = times(n, points[i]);
  return times(times(n, outputs), unit);
}

// The largest table that the tag at `tag` (of `size` bytes) declares, as Little CMS would hold it.
std::uint64_t table_bytes(const std::uint8_t* tag, std::size_t size) {
  if (size < 12) return 0;
  const unsigned inputs = tag[8], outputs = tag[9];
  if (std::memcmp(tag, "mft1", 4) == 0 || std::memcmp(tag, "mft2", 4) == 0) {
    const std::uint8_t grid = tag[10];
    std::uint8_t points[16];
    std::fill(std::begin(points), std::end(points), grid);
    return grid_bytes(points, std::min(inputs, 16u), outputs, 2);
  }
  if (std::memcmp(tag, "mAB ", 4) == 0 || std::memcmp(tag, "mBA ", 4) == 0) {
    if (size < 32) return 0;
    const std::uint32_t at = be32(tag + 24);
    if (at == 0 || at > size || size - at < 20) return 0;
    return grid_bytes(tag + at, std::min(inputs, 16u), outputs, 2);
  }
  if (std::memcmp(tag, "mpet", 4) == 0) {
    if (size < 16) return 0;
    const std::uint32_t elements = be32(tag + 12);
    std::uint64_t most = 0;
    for (std::uint64_t e = 0; e < elements && 16 + (e + 1) * 8 <= size; ++e) {
      const std::uint32_t at = be32(tag + 16 + e * 8);
      if (at > size || size - at < 28 || std::memcmp(tag + at, "clut", 4) != 0) continue;
      const std::uint8_t* element = tag + at;
      most =
          std::max(most, grid_bytes(element + 12, std::min(be16(element + 8), 16u), be16(element + 10), 4));
    }
    return most;
  }
  return 0;
}

// Calls `each` with the largest table of every tag the table lists, as far as the profile holds it.
template <typename Each>
void for_each_table(std::span<const std::uint8_t> profile, Each each) {
  if (profile.size() < 132) return;
  const std::uint64_t tags = be32(profile.data() + 128);
  for (std::uint64_t i = 0; i < tags && 132 + (i + 1) * 12 <= profile.size(); ++i) {
    const std::uint8_t* entry = profile.data() + 132 + i * 12;
    const std::uint32_t offset = be32(entry + 4), size = be32(entry + 8);
    if (offset >= profile.size()) continue;
    const std::size_t held = std::min<std::size_t>(size, profile.size() - offset);
    if (!each(table_bytes(profile.data() + offset, held))) return;
  }
}

}  // namespace

std::expected<void, std::string> check_profile_cost(std::span<const std::uint8_t> profile) {
  if (profile.size() > kMaxProfileBytes) return std::unexpected(std::string(kIccProfileLargerThanLimit));
  bool over = false;
  for_each_table(profile, [&](std::uint64_t bytes) { return !(over = bytes > kMaxProfileTableBytes); });
  if (over) return std::unexpected(std::string(kIccProfileTableLargerThanLimit));
  return {};
}

std::uint64_t declared_table_bytes(std::span<const std::uint8_t> profile) {
  std::uint64_t total = 0;
  for_each_table(profile, [&](std::uint64_t bytes) {
    total += bytes;
    return true;
  });
  return total;
}

bool is_profile_limit_error(std::string_view error) {
  return error == kIccProfileLargerThanLimit || error == kIccProfileTableLargerThanLimit;
}

}  // namespace velmora::engine
