/*
 * Checks the zlib wrappers from both sides: streams made by compress_idat are inflated again, and
 * streams made by the fixtures go through decompress_idat. The size limits are tested at the exact
 * length and one byte below it, since both functions must accept an exact fit. Failures are
 * checked by error kind and mostly by display text too.
 */
#include "core/png_optimiser/internal/deflate/deflater.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png {
namespace {

// A fixed-seed generator gives the same bytes on each run; the modulo keeps them in 0 to 22, so
// the data compresses but is not trivial.
std::vector<uint8_t> sample_data(std::size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t s = 7;
  for (auto& b : data) {
    s = s * 1103515245 + 12345;
    b = static_cast<uint8_t>((s >> 16) % 23);
  }
  return data;
}

TEST(CompressIdat, EmptyInputGivesAValidStream) {
  auto stream = compress_idat({}, 11, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  // Even without data a zlib stream has a header and a checksum; a length of 0 would mean failure
  // to compress_idat.
  EXPECT_LE(stream->size(), 16u);
  auto back = decompress_idat(*stream, 10);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

// libdeflate needs spare room beyond the stream; a stream exactly as long as the limit must still
// be returned, at every level.
TEST(CompressIdat, LimitEqualToTheStreamLengthFitsAndOneLessDoesNot) {
  const auto data = sample_data(5000);
  for (uint8_t level = 0; level <= 12; ++level) {
    SCOPED_TRACE(static_cast<int>(level));
    auto unlimited = compress_idat(data, level, std::nullopt);
    ASSERT_TRUE(unlimited.has_value());
    auto exact = compress_idat(data, level, unlimited->size());
    ASSERT_TRUE(exact.has_value());
    // The limit may only accept or reject a stream, never change its bytes.
    EXPECT_EQ(*exact, *unlimited);
    auto short_by_one = compress_idat(data, level, unlimited->size() - 1);
    ASSERT_FALSE(short_by_one.has_value());
    EXPECT_EQ(short_by_one.error().kind, OptimizeError::Kind::DeflatedDataTooLong);
    EXPECT_EQ(short_by_one.error().limit, unlimited->size() - 1);
    EXPECT_EQ(short_by_one.error().display_text(), "deflated data too long");
  }
}

TEST(CompressIdat, StreamsInflateWithZlib) {
  const auto data = sample_data(70000);
  auto stream = compress_idat(data, 11, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  // zlib's own decoder as an independent check of the framing and the Adler-32.
  EXPECT_EQ(testing::zlib_inflate(*stream, data.size()), data);
}

TEST(DecompressIdat, OutputBoundIsExact) {
  const std::vector<uint8_t> data = sample_data(100);
  const auto stream = testing::zlib_deflate(data);
  auto exact = decompress_idat(stream, 100);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, data);
  auto roomy = decompress_idat(stream, 200);
  ASSERT_TRUE(roomy.has_value());
  EXPECT_EQ(roomy->size(), 100u);
  auto small = decompress_idat(stream, 99);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().kind, OptimizeError::Kind::Other);
  EXPECT_EQ(small.error().display_text(), "inflated data too long");
}

TEST(DecompressIdat, DamagedChecksumOrDataIsInvalidData) {
  const auto stream = testing::zlib_deflate(sample_data(100));
  auto bad_adler = stream;
  // A zlib stream ends with its Adler-32, so this leaves the data intact and breaks only the
  // checksum.
  bad_adler.back() ^= 1;
  auto bad_header = stream;
  // The low four bits of the first byte name the method, which must be 8 for deflate.
  bad_header[0] = 0x00;
  for (const auto& damaged : {bad_adler, bad_header}) {
    auto r = decompress_idat(damaged, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OptimizeError::Kind::InvalidData);
    EXPECT_EQ(r.error().display_text(), "Invalid data found; unable to read PNG file");
  }
}

TEST(Crc32, MatchesThePngCrcAndChains) {
  const std::vector<uint8_t> iend = {'I', 'E', 'N', 'D'};
  EXPECT_EQ(crc32(iend), 0xAE426082u);
  // An empty span must hand back the running value, not restart it.
  EXPECT_EQ(crc32({}, crc32(iend)), 0xAE426082u);
  const std::vector<uint8_t> head = {'I', 'E'}, tail = {'N', 'D'};
  EXPECT_EQ(crc32(tail, crc32(head)), 0xAE426082u);
}

}  // namespace
}  // namespace velmora::png
