/*
 * Tests the JSON writer in both of its modes. Buffer tests compare exact text for escapes, numbers
 * and literals. Stream tests write enough to force several flushes, then check that the pieces
 * join to the same bytes or that a failure halts the output.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

std::string as_json_string(std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.string(text);
  return out;
}

TEST(Writer, EscapesEveryControlByteAndNothingElse) {
  static const char* kEscaped[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  // The letters around each byte check that the plain text before and after an escape is copied
  // once. Adding the byte as a char keeps 0x00 in the string, where a C string would end.
  for (int b = 0; b < 32; ++b) {
    EXPECT_EQ(as_json_string(std::string("a") + static_cast<char>(b) + "z"),
              std::string("\"a") + kEscaped[b] + "z\"")
        << b;
  }
  EXPECT_EQ(as_json_string("say \"hi\""), R"("say \"hi\"")");
  EXPECT_EQ(as_json_string("C:\\dir\\file.png"), R"("C:\\dir\\file.png")");
  // Slash, DEL, UTF-8 and any other byte are copied unchanged.
  EXPECT_EQ(as_json_string("a/b\x7F\xC5\xBC\xC3\xB3\xC5\x82w \xF0\x9F\x98\x80 \xFF"),
            "\"a/b\x7F\xC5\xBC\xC3\xB3\xC5\x82w \xF0\x9F\x98\x80 \xFF\"");
  EXPECT_EQ(as_json_string(""), "\"\"");
}

TEST(Writer, NumbersAndLiterals) {
  std::string out;
  JsonWriter w(out);
  w.raw('[');
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.raw(',');
  w.i64(-5);
  w.raw(',');
  w.f32(0.15f);
  w.raw(',');
  // The float is widened to double before the call, so the 64-bit form shows the rounding that the
  // 32-bit form hides.
  w.f64(0.15f);
  w.raw(',');
  w.f32(std::nanf(""));
  w.raw(',');
  w.f64(-std::numeric_limits<double>::infinity());
  w.raw(',');
  w.boolean(true);
  w.raw(',');
  w.null();
  w.raw(']');
  EXPECT_EQ(out, "[18446744073709551615,-5,0.15,0.15000000596046448,null,null,true,null]");
  // A buffer writer has no stream to fail, so finish succeeds.
  EXPECT_TRUE(w.finish());
}

TEST(Writer, StreamReceivesTheSameBytesInPieces) {
  std::string received;
  int calls = 0;
  Stream stream = [&](std::string_view bytes) -> std::expected<void, std::string> {
    received.append(bytes);
    ++calls;
    return {};
  };
  JsonWriter w(stream);
  std::string expected;
  JsonWriter direct(expected);
  // The loop produces 88890 bytes, well above the 16384-byte threshold, so the stream is called
  // during the loop as well as by finish.
  for (int i = 0; i < 5000; ++i) {
    w.string("path/number/" + std::to_string(i));
    direct.string("path/number/" + std::to_string(i));
  }
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(received, expected);
  EXPECT_GT(calls, 1);
}

TEST(Writer, FirstFailedWriteEndsTheWritingAndIsReported) {
  std::string received;
  int calls = 0;
  Stream stream = [&](std::string_view bytes) -> std::expected<void, std::string> {
    // Fails on the second piece, so exactly one piece is accepted before the error.
    if (++calls == 2) return std::unexpected("Broken pipe (os error 32)");
    received.append(bytes);
    return {};
  };
  JsonWriter w(stream);
  // Each string takes 12 bytes with its quotes. The first flush comes after 1366 strings, at 16392
  // bytes, and that is all the stream keeps of the 240000 bytes written.
  for (int i = 0; i < 20000; ++i) w.string("0123456789");
  auto result = w.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Broken pipe (os error 32)");
  EXPECT_EQ(calls, 2);  // nothing is written after the failure
  EXPECT_FALSE(received.empty());
  EXPECT_LT(received.size(), 20000u * 12);
}

}  // namespace
}  // namespace velmora::json
