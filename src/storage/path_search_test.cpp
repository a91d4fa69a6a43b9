// path_texts_match must answer, for runs of lower-cased paths, what SQLite's LIKE '%search%'
// answers for some path of the run.

#include "src/storage/path_search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace velmora::storage {
namespace {

class LikeReference {
 public:
  LikeReference() {
    sqlite3_open(":memory:", &db_);
    sqlite3_prepare_v2(db_, "SELECT ?1 LIKE ?2", -1, &like_, nullptr);
  }
  ~LikeReference() {
    sqlite3_finalize(like_);
    sqlite3_close(db_);
  }
  bool any_like(const std::vector<std::string>& paths, const std::string& search) {
    std::string pattern = "%" + search + "%";
    for (const auto& path : paths) {
      sqlite3_bind_text(like_, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(like_, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
      sqlite3_step(like_);
      bool match = sqlite3_column_int(like_, 0) != 0;
      sqlite3_reset(like_);
      if (match) return true;
    }
    return false;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* like_ = nullptr;
};

// Random runs of paths and searches over a few characters, so that the needle's first and last
// bytes recur everywhere and every length and place relative to the sixteen-byte steps of the
// search turns up; with LIKE's wildcards and a two-byte character in both.
TEST(PathTextsMatch, AgreesWithLikeOnRandomPathsAndSearches) {
  const std::vector<std::string> path_chars = {"a", "b", "/", "_", "%", "\xC3\xA9"};
  const std::vector<std::string> search_chars = {"a", "b", "/", "_", "%", "\xC3\xA9"};
  std::mt19937 random(11);
  LikeReference like;
  int definite = 0, found = 0;
  const int kTrials = 20000;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::vector<std::string> paths(1 + random() % 3);
    std::string text;
    for (auto& path : paths) {
      for (int n = static_cast<int>(random() % 90); n > 0; --n)
        path += path_chars[random() % 3 == 0 ? random() % 6 : random() % 2];
      text += kPathSeparator + path;
    }
    std::string search;
    for (int n = 1 + static_cast<int>(random() % 20); n > 0; --n) {
      search += search_chars[random() % 4 == 0 ? random() % 6 : random() % 2];
    }
    // Short searches find something often, long ones rarely: copy a piece of a path now and then.
    if (random() % 2 == 0 && !paths[0].empty()) {
      size_t from = random() % paths[0].size();
      search = paths[0].substr(from, 1 + random() % 24);
    }
    if (!path_texts_can_match(search)) continue;
    auto answer = path_texts_match(text, search);
    if (!answer) continue;
    ++definite;
    found += *answer ? 1 : 0;
    ASSERT_EQ(*answer, like.any_like(paths, search))
        << "search '" << search << "' in '" << text << "' (trial " << trial << ")";
  }
  // Unsure answers are allowed only where malformed bytes could matter, which these are not.
  EXPECT_GT(definite, kTrials / 2);
  EXPECT_GT(found, definite / 10);
  EXPECT_LT(found, definite - definite / 10);
}

}  // namespace
}  // namespace velmora::storage
