/*
 * Derives a record's file name from what identifies its source. cache_key joins path, size,
 * modification time and edge limit into one byte string and hashes it with SipHash-1-3;
 * cache_record_name writes the hash in hexadecimal. The byte order is fixed throughout, so equal
 * inputs give the same name on any machine.
 */
#include "src/storage/cache_key.h"

#include <cstring>

namespace velmora::storage {
namespace {

inline uint64_t rotl(uint64_t x, int b) {
  // b must be from 1 to 63, since a shift by 64 is undefined.
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  // Going from the last byte down puts p[0] lowest, whatever the host's byte order or the
  // alignment of p.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void append_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

uint64_t siphash13(std::string_view data, uint64_t k0, uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  // The last block holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below: "abc" gives 0x0300000000636261.
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t i = whole; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xFF;
  s.round(), s.round(), s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t cache_key(std::string_view path, uint64_t size, uint64_t modified_filetime, uint32_t max_edge) {
  std::string message;
  message.reserve(path.size() + 21);
  message.append(path);
  // 0xFF never occurs in UTF-8, so it marks where such a path ends and the numbers begin.
  message.push_back('\xFF');
  append_le(message, size, 8);
  append_le(message, modified_filetime, 8);
  append_le(message, max_edge, 4);
  return siphash13(message);
}

uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
  constexpr uint64_t kTicksPerSecond = 10'000'000;
  if (seconds < -kEpochDifference) return 0;
  uint64_t since_1601 = static_cast<uint64_t>(seconds + kEpochDifference);
  // The bound keeps one second's ticks spare, so adding the nanoseconds cannot wrap.
  if (since_1601 > (UINT64_MAX - kTicksPerSecond) / kTicksPerSecond) return UINT64_MAX;
  return since_1601 * kTicksPerSecond + static_cast<uint64_t>(nanoseconds) / 100;
}

std::string cache_record_name(uint64_t key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[16];
  int used = 0;
  // Digits fill the buffer from its end without padding, so 0xaf3 gives "af3.json"; the loop runs
  // at least once, so 0 gives "0.json".
  do {
    buffer[15 - used++] = kDigits[key & 0xF];
    key >>= 4;
  } while (key != 0);
  return std::string(buffer + 16 - used, used) + ".json";
}

}  // namespace velmora::storage
