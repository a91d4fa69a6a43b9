#pragma once
// What an ICC profile may cost before any colour library reads it: its size, and the colour tables
// its tag table declares (grid points × channels × sample size), read from the tags themselves.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::engine {

inline constexpr std::size_t kMaxProfileBytes = std::size_t{32} << 20;
// Of one table as Little CMS holds it: 16 bits a sample, 32 for floating-point tables.
inline constexpr std::uint64_t kMaxProfileTableBytes = std::uint64_t{16} << 20;

// Fails, with a text that names the limit, for a profile above kMaxProfileBytes or with a table
// above kMaxProfileTableBytes. A profile whose tags cannot be read passes: reading it fails later,
// and cheaply.
std::expected<void, std::string> check_profile_cost(std::span<const std::uint8_t> profile);

// The bytes of every colour table the profile's tags declare, as Little CMS would hold them: what
// opening it and building its conversions cost besides its own bytes.
std::uint64_t declared_table_bytes(std::span<const std::uint8_t> profile);

// True for the texts check_profile_cost() and the containers' readers fail with.
bool is_profile_limit_error(std::string_view error);

}  // namespace velmora::engine
