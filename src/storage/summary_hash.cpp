#include "src/storage/summary_hash.h"

#include <bit>
#include <cstring>

namespace velmora::storage {
namespace {

constexpr uint64_t kOne = 0x9e3779b97f4a7c15, kTwo = 0xc2b2ae3d27d4eb4f, kThree = 0x165667b19e3779f9;

}  // namespace

// Each step is a bijection of the word for a given hash and of the hash for a given word, so a
// change to one word carries through every later step.
uint64_t summary_hash_step(uint64_t hash, uint64_t value) {
  return std::rotl(hash ^ (value * kOne), 29) * kTwo;
}

uint64_t summary_hash(std::string_view bytes, uint64_t seed) {
  uint64_t h = summary_hash_step(kThree, seed);
  size_t n = 0;
  for (; n + 8 <= bytes.size(); n += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + n, 8);
    h = summary_hash_step(h, word);
  }
  uint64_t tail = 0;
  if (n < bytes.size()) std::memcpy(&tail, bytes.data() + n, bytes.size() - n);
  h = summary_hash_step(h, tail);
  h = summary_hash_step(h, bytes.size());
  h ^= h >> 33;
  h *= kOne;
  return h ^ (h >> 29);
}

}  // namespace velmora::storage
