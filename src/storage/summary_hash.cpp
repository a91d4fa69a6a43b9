#include "src/storage/summary_hash.h"

#include <bit>
#include <cstring>

namespace velmora::storage {
namespace {

constexpr uint64_t kOne = 0x9e3779b97f4a7c15, kTwo = 0xc2b2ae3d27d4eb4f, kThree = 0x165667b19e3779f9;

// Each step is a bijection of the word for a given hash and of the hash for a given word, so a
// change to one word carries through every later step. The word is multiplied before it meets
// the hash, so that no change of a few bits passes a step as a change of a few bits.
inline uint64_t step(uint64_t hash, uint64_t value) {
  return std::rotl(hash ^ (value * kOne), 29) * kTwo;
}

inline uint64_t word_at(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

uint64_t summary_hash_step(uint64_t hash, uint64_t value) {
  return step(hash, value);
}

// Words go to four chains in turn, whose multiplies overlap: one chain would wait for each
// multiply before the next word. The chains are kept apart by name so that they stay in registers.
uint64_t summary_hash(std::string_view bytes, uint64_t seed) {
  uint64_t a = step(kThree, seed), b = step(kThree + 1, seed), c = step(kThree + 2, seed),
           d = step(kThree + 3, seed);
  const char* data = bytes.data();
  const size_t size = bytes.size();
  size_t n = 0;
  for (; n + 32 <= size; n += 32) {
    a = step(a, word_at(data + n));
    b = step(b, word_at(data + n + 8));
    c = step(c, word_at(data + n + 16));
    d = step(d, word_at(data + n + 24));
  }
  // Fewer than four words are left: whole ones, then the rest padded with zeros, each to a chain
  // of its own.
  uint64_t* lanes[] = {&a, &b, &c, &d};
  size_t lane = 0;
  for (; n + 8 <= size; n += 8) {
    *lanes[lane] = step(*lanes[lane], word_at(data + n));
    ++lane;
  }
  uint64_t tail = 0;
  if (n < size) std::memcpy(&tail, data + n, size - n);
  *lanes[lane] = step(*lanes[lane], tail);
  // Each chain enters the sum as a word, so a change to one chain changes it.
  uint64_t h = step(step(step(step(step(kThree, size), a), b), c), d);
  h ^= h >> 33;
  h *= kOne;
  return h ^ (h >> 29);
}

}  // namespace velmora::storage
