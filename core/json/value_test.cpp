/*
 * Tests the value types together with parsing and text output. Objects are mostly checked through
 * their text, which exposes member order and repeated keys at once, while number tests look at the
 * chosen kind directly.
 */
#include "core/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/parse.h"

namespace velmora::json {
namespace {

TEST(Value, ObjectKeepsKeysInByteOrderAndReplacesOnSecondInsert) {
  Object o;
  // Z (0x5A) sorts before the lowercase letters, and aiMarker before aiMarkerPath because a prefix
  // is the smaller key. The second b replaces the first instead of adding a member.
  o.insert("b", 1);
  o.insert("aiMarkerPath", 2);
  o.insert("aiMarker", 3);
  o.insert("Z", 4);
  o.insert("\xC3\xA9", 5);  // bytes above 0x7F sort after ASCII
  o.insert("b", 6);
  EXPECT_EQ(to_text(Value(o)), "{\"Z\":4,\"aiMarker\":3,\"aiMarkerPath\":2,\"b\":6,\"\xC3\xA9\":5}");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b"), Value(6));
  EXPECT_EQ(o.find("c"), nullptr);
}

TEST(Value, FromMembersKeepsTheLastOfRepeatedKeys) {
  Object o = Object::from_members({{"k", 1}, {"a", 2}, {"k", 3}, {"k", 4}});
  EXPECT_EQ(to_text(Value(o)), R"({"a":2,"k":4})");
}

TEST(Value, NumberKinds) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::kU64);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::kI64);
  // Zero counts as non-negative, so even a signed type yields the unsigned kind.
  EXPECT_EQ(Value(std::int64_t{0}).kind(), Value::Kind::kU64);
  EXPECT_EQ(Value(2.5).kind(), Value::Kind::kF64);
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(-std::numeric_limits<float>::infinity()).is_null());
  EXPECT_NE(Value(80), Value(80.0));
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value("x"), Value(std::string("x")));
  EXPECT_TRUE(Value(true).is_bool());  // not taken as an integer
}

TEST(Value, TextRoundTrip) {
  // The text must equal the output exactly, so it is compact and its keys are already sorted. It
  // includes the largest u64, the smallest i64 and a negative zero, whose sign must survive.
  const char* doc = R"({"a":[null,true,false,0,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,1e+300,)"
                    R"("x\n\u0001\"\\/"],"b":{},"c":[],"d":{"e":{"f":[[]]}}})";
  auto v = parse_value(doc);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_text(*v), doc);
  auto again = parse_value(to_text(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace velmora::json
