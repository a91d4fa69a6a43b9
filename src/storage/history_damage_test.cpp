// Telling a damaged history from one that cannot be opened for other reasons, and moving it aside.

#include "src/storage/history_damage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "src/storage/storage.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A history of about a megabyte, closed as the program leaves it.
std::string healthy_history(const TempFolder& dir, const std::string& name) {
  const std::string path = dir.path(name);
  auto storage = open_storage(path, false);
  EXPECT_TRUE(storage) << storage.error();
  EXPECT_TRUE((*storage)->connection.exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<2000) "
      "INSERT INTO settings SELECT 'k'||x, hex(randomblob(250)) FROM n"));
  return path;
}

TEST(HistoryDamage, OnlyAFileSqliteCannotReadIsDamaged) {
  TempFolder dir;
  const std::string healthy = healthy_history(dir, "healthy.sqlite3");
  const std::string whole = read_all(healthy);
  ASSERT_GT(whole.size(), 200000u);

  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
  };
  std::string garbage(8192, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  const Case cases[] = {
      {"zeroed", std::string(whole.size(), '\0'), true},
      {"cut", whole.substr(0, whole.size() / 2), true},
      {"garbage", garbage, true},
      {"header only", whole.substr(0, 100), true},
      {"healthy", whole, false},
      {"empty", "", false},  // SQLite makes a new database of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(std::string(c.name) + ".sqlite3");
    write_file(path, c.bytes);
    EXPECT_EQ(history_is_damaged(path), c.damaged);
    EXPECT_EQ(read_all(path), c.bytes) << "looking changes nothing";
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
  EXPECT_FALSE(history_is_damaged(dir.path("missing.sqlite3")));
  EXPECT_FALSE(fs::exists(dir.path("missing.sqlite3")));
  EXPECT_FALSE(history_is_damaged(dir.path()));

  // A history that another connection holds locked is busy, not damaged.
  auto holder = open_storage(healthy, false);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE((*holder)->connection.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE"));
  EXPECT_FALSE(history_is_damaged(healthy));
}

TEST(HistoryDamage, MovingAsideKeepsTheFileAndNeverReplacesOne) {
  TempFolder dir;
  const std::string path = dir.path("vantaloop.sqlite3");
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));  // 2025-12-17 19:33:20
  const std::string stem = path + ".damaged-20251217-193320";
  write_file(path, "garbage");
  write_file(path + "-wal", "its log");
  write_file(dir.path("other.txt"), "other");
  write_file(stem, "an earlier one");

  auto moved = move_history_aside(path, now);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, stem + "-2");
  EXPECT_EQ(read_all(*moved), "garbage");
  EXPECT_EQ(read_all(*moved + "-wal"), "its log");
  EXPECT_EQ(read_all(stem), "an earlier one");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_EQ(read_all(dir.path("other.txt")), "other");

  // A new history starts in its place.
  auto fresh = open_storage(path, true);
  EXPECT_TRUE(fresh) << fresh.error();

  // Nothing to move: the system's text, with the name.
  auto missing = move_history_aside(dir.path("none.sqlite3"), now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), dir.path("none.sqlite3") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::storage
