#pragma once
// A 64-bit hash of bytes for the summary tables: it keys their pipeline texts and checks their
// contents. Any change within one 8-byte word of the input changes the hash, so a single
// flipped bit never goes unseen; other damage is missed with a chance of 2^-64.

#include <cstdint>
#include <string_view>

namespace velmora::storage {

uint64_t summary_hash(std::string_view bytes, uint64_t seed = 0);

// Mixes one more value into a hash, with the same guarantee.
uint64_t summary_hash_step(uint64_t hash, uint64_t value);

}  // namespace velmora::storage
