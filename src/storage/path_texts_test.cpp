// The paths of a block, kept as what each changes of the one before, must match a search as
// SQLite's LIKE '%search%' matches the paths as they were written, job by job, whether a job is
// matched or only stepped over.

#include "src/storage/path_texts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/storage/test_support.h"

namespace velmora::storage {
namespace {

using testing::LikeReference;

// Jobs of paths that share starts and ends, so that every kind of change lies next to, inside
// and across the places the search's anchor occurs; some jobs have no paths, some are only
// stepped over.
TEST(PathWalk, AgreesWithLikeJobByJob) {
  LikeReference like;
  const std::vector<std::string> chars = {"a", "b", "/", "_", ".", "\xC3\xA9", "A", "\xA9"};
  std::mt19937 random(7);
  int definite = 0, found = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    auto piece = [&](int most) {
      std::string s;
      for (int n = static_cast<int>(random() % most); n > 0; --n)
        s += chars[random() % (trial % 3 == 0 ? 8 : 6)];
      return s;
    };
    std::vector<std::vector<std::string>> jobs(1 + random() % 6);
    std::string base = piece(12) + piece(12);
    for (auto& paths : jobs) {
      for (int n = static_cast<int>(random() % 5); n > 0; --n) {
        std::string path = base;
        size_t at = path.empty() ? 0 : random() % (path.size() + 1);
        size_t cut = random() % 4;
        path = path.substr(0, at) + piece(5) + (at + cut < path.size() ? path.substr(at + cut) : "");
        if (random() % 3 == 0) base = path;
        paths.push_back(path);
      }
    }
    std::string search = piece(6);
    if (search.empty()) search = "a";
    if (random() % 2 == 0 && !base.empty()) {
      size_t from = random() % base.size();
      search = base.substr(from, 1 + random() % 6);
    }
    LikeSearch compiled(search);
    if (!compiled.decidable()) continue;
    std::string blob, first;
    for (const auto& paths : jobs) {
      std::vector<std::string> kept;
      for (const auto& path : paths) kept.push_back(ascii_lowercase(path));
      put_job_paths(blob, first, kept);
    }
    PathWalk walk(blob, compiled);
    for (size_t n = 0; n < jobs.size(); ++n) {
      auto more = walk.next_job();
      ASSERT_TRUE(more.has_value() && *more) << "job " << n << " of trial " << trial;
      if (random() % 4 == 0) continue;  // stepped over
      auto answer = walk.match();
      ASSERT_TRUE(answer.has_value()) << answer.error();
      if (!*answer) continue;
      ++definite;
      bool expected = like.any_like(jobs[n], search);
      found += expected ? 1 : 0;
      std::string shown;
      for (const auto& p : jobs[n]) shown += "[" + p + "]";
      ASSERT_EQ(**answer, expected) << "search '" << search << "' in " << shown << " (trial " << trial << ")";
    }
    auto end = walk.next_job();
    ASSERT_TRUE(end.has_value() && !*end);
  }
  EXPECT_GT(definite, 3000);
  EXPECT_GT(found, definite / 10);
  EXPECT_LT(found, definite - definite / 10);
}

TEST(PathWalk, DamagedBlobsAreErrors) {
  LikeSearch search("a");
  std::string blob, first;
  put_job_paths(blob, first, {"/a/b/c.jpg", "/a/b/d.jpg"});
  for (size_t size = 1; size < blob.size(); ++size) {
    PathWalk walk(std::string_view(blob).substr(0, size), search);
    auto more = walk.next_job();
    bool failed = !more.has_value();
    if (!failed && *more) failed = !walk.match().has_value();
    EXPECT_TRUE(failed) << "cut at " << size;
  }
}

}  // namespace
}  // namespace velmora::storage
