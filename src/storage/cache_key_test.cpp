/*
 * Pins the cache key's exact values and the rules of its parts: the hash, the time conversion, the
 * inputs and the record name.
 */
#include "src/storage/cache_key.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::storage {
namespace {

TEST(CacheKey, SipHash13MatchesAnIndependentImplementation) {
  // Zero key over the messages 00 01 .. n-1, computed with another SipHash-1-3 implementation;
  // the lengths cover a tail only, one whole block, and a block plus a seven-byte tail.
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  // The length is passed explicitly because the message starts with a zero byte, which would end a
  // C string at once.
  EXPECT_EQ(siphash13(std::string_view(message.data(), 1)), 0x68a914128e01e473ull);
  EXPECT_EQ(siphash13(std::string_view(message.data(), 8)), 0xead411e67ebe2eeaull);
  EXPECT_EQ(siphash13(std::string_view(message.data(), 15)), 0xf30eb725bb91c9eaull);
}

TEST(CacheKey, KnownRecordName) {
  uint64_t modified = filetime_from_unix(1700000000, 500'000'000);
  // (1700000000 + 11644473600) s * 10^7 + 5000000 intervals for the half second.
  EXPECT_EQ(modified, 133444736005000000ull);
  EXPECT_EQ(cache_record_name(cache_key("/tmp/a.png", 1234, modified, 256)), "1e226fdabbe8a029.json");
}

TEST(CacheKey, EveryInputChangesTheKey) {
  uint64_t base = cache_key("/tmp/a.png", 1234, 5, 256);
  EXPECT_NE(cache_key("/tmp/a.PNG", 1234, 5, 256), base);
  // The path is hashed as text, so two spellings of one file get different keys.
  EXPECT_NE(cache_key("/tmp/./a.png", 1234, 5, 256), base);
  EXPECT_NE(cache_key("/tmp/a.png", 1235, 5, 256), base);
  EXPECT_NE(cache_key("/tmp/a.png", 1234, 6, 256), base);
  EXPECT_NE(cache_key("/tmp/a.png", 1234, 5, 257), base);
}

TEST(CacheKey, RecordNameHasNoLeadingZeros) {
  // Zero still keeps one digit.
  EXPECT_EQ(cache_record_name(0), "0.json");
  EXPECT_EQ(cache_record_name(0xabc), "abc.json");
  EXPECT_EQ(cache_record_name(0xffffffffffffffffull), "ffffffffffffffff.json");
}

TEST(CacheKey, TimesBefore1601ClampToZero) {
  EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ull);
  // One second before 1601 sums to -1, which unsigned would wrap to a huge time.
  EXPECT_EQ(filetime_from_unix(-11644473601, 0), 0u);
}

}  // namespace
}  // namespace velmora::storage
