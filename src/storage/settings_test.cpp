/*
 * Exercises get_setting and put_setting against a real database file, checking what a caller sees
 * for absent, null, replaced and unparsable entries. Raw SQL goes around the two functions where a
 * test must look at the stored text or plant a state that put_setting would not write. The last
 * two tests cover refusals, one from a poisoned lock and one from a second connection holding the
 * write lock.
 */
#include "src/storage/settings.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "src/storage/test_support.h"

namespace velmora::storage {
namespace {

using testing::raw_exec;
using testing::raw_value;

class Settings : public testing::StorageTest {
 protected:
  json::Value parse(std::string_view text) { return json::parse_value(text).value(); }
};

TEST_F(Settings, AbsentNullAndValuesRoundTrip) {
  EXPECT_EQ(get_setting(*storage_, "never").value(), std::nullopt);
  ASSERT_TRUE(put_setting(*storage_, "nothing", json::Value()));
  // A stored null comes back as an optional that holds a null value, which differs from the empty
  // optional of the absent key above.
  EXPECT_EQ(get_setting(*storage_, "nothing").value(), std::optional<json::Value>(json::Value()));
  ASSERT_TRUE(put_setting(*storage_, "", json::Value("empty key")));
  EXPECT_EQ(get_setting(*storage_, "")->value(), json::Value("empty key"));
}

TEST_F(Settings, ObjectsAreStoredCompactWithSortedKeys) {
  json::Object object;
  object.insert("b", json::Value(1));
  object.insert("a", json::Value(json::Array{json::Value(true), json::Value("x y")}));
  ASSERT_TRUE(put_setting(*storage_, "k", json::Value(object)));
  EXPECT_EQ(raw_value(storage_->connection, "SELECT value FROM settings WHERE key='k'"),
            R"({"a":[true,"x y"],"b":1})");
}

TEST_F(Settings, SecondWriteReplacesAndCaseMatters) {
  ASSERT_TRUE(put_setting(*storage_, "preferences", json::Value(1)));
  ASSERT_TRUE(put_setting(*storage_, "preferences", json::Value(2)));
  ASSERT_TRUE(put_setting(*storage_, "Preferences", json::Value(3)));
  // Three writes leave two rows: the second replaced the first under one key, while the key with a
  // capital P is a row of its own.
  EXPECT_EQ(raw_value(storage_->connection, "SELECT count(*) FROM settings"), "2");
  EXPECT_EQ(get_setting(*storage_, "preferences")->value(), json::Value(2));
  EXPECT_EQ(get_setting(*storage_, "Preferences")->value(), json::Value(3));
}

TEST_F(Settings, CorruptValueFailsOnlyItsKey) {
  ASSERT_TRUE(put_setting(*storage_, "good", parse(R"({"x":1})")));
  // The text breaks off after the colon, so it satisfies the NOT NULL column but fails in the
  // parser.
  raw_exec(storage_->connection, "INSERT INTO settings VALUES('bad','{\"x\":')");
  auto bad = get_setting(*storage_, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(get_setting(*storage_, "bad").error(), bad.error());
  EXPECT_EQ(get_setting(*storage_, "good")->value(), parse(R"({"x":1})"));
  // Writing the key again mends it.
  ASSERT_TRUE(put_setting(*storage_, "bad", json::Value(false)));
  EXPECT_EQ(get_setting(*storage_, "bad")->value(), json::Value(false));
}

TEST_F(Settings, PoisonedLockRefusesBoth) {
  (void)with_connection(*storage_,
                        [](Connection&) -> std::expected<void, std::string> { throw std::bad_alloc(); });
  // The exception thrown inside the callback leaves the storage's lock poisoned, and from then on
  // reads and writes alike are refused.
  EXPECT_EQ(get_setting(*storage_, "k").error(), platform::kPoisonedLock);
  EXPECT_EQ(put_setting(*storage_, "k", json::Value(1)).error(), platform::kPoisonedLock);
}

TEST_F(Settings, BusyDatabaseKeepsTheOldValue) {
  ASSERT_TRUE(put_setting(*storage_, "k", json::Value(1)));
  auto other = testing::raw_open(dir_.path("v.sqlite3"));
  // BEGIN IMMEDIATE takes SQLite's single write lock at once, so the put below cannot write until
  // the ROLLBACK ends this transaction.
  raw_exec(other, "BEGIN IMMEDIATE; INSERT INTO settings VALUES('other','0');");
  EXPECT_EQ(put_setting(*storage_, "k", json::Value(2)).error(), "database is locked");
  raw_exec(other, "ROLLBACK");
  EXPECT_EQ(get_setting(*storage_, "k")->value(), json::Value(1));
}

}  // namespace
}  // namespace velmora::storage
