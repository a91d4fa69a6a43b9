// LikeSearch must answer, for runs of texts kept in ASCII lower case, what SQLite's
// LIKE '%search%' answers for some text of the run as it was written; and the grams of the
// texts must never pass over a run that holds a match.

#include "src/storage/like_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/storage/test_support.h"

namespace velmora::storage {
namespace {

using testing::LikeReference;

// Random runs of texts and searches over a few characters, so that the needle's first and last
// bytes recur everywhere and every length and place relative to the sixteen-byte steps of the
// search turns up; with LIKE's wildcards, both cases of a letter, a two-byte character and,
// in the texts, a stray continuation byte.
TEST(LikeSearch, AgreesWithLikeOnRandomTextsAndSearches) {
  const std::vector<std::string> chars = {"a", "b", "/", "_", "%", "\xC3\xA9", "A", "\xA9"};
  std::mt19937 random(11);
  LikeReference like;
  int definite = 0, found = 0, unsure = 0;
  const int kTrials = 20000;
  for (int trial = 0; trial < kTrials; ++trial) {
    bool malformed = trial % 4 == 0;
    std::vector<std::string> texts(1 + random() % 3);
    std::string kept;
    for (auto& text : texts) {
      for (int n = static_cast<int>(random() % 90); n > 0; --n)
        text += chars[random() % 3 == 0 ? random() % (malformed ? 8 : 7) : random() % 2];
      kept += kTextSeparator + ascii_lowercase(text);
    }
    std::string search;
    for (int n = 1 + static_cast<int>(random() % 20); n > 0; --n) {
      search += chars[random() % 4 == 0 ? random() % 7 : random() % 2];
    }
    // Short searches find something often, long ones rarely: copy a piece of a text now and then.
    if (random() % 2 == 0 && !texts[0].empty()) {
      size_t from = random() % texts[0].size();
      search = texts[0].substr(from, 1 + random() % 24);
    }
    LikeSearch compiled(search);
    if (!compiled.decidable()) continue;
    bool expected = like.any_like(texts, search);
    std::string grams(kGramBytes, '\0');
    add_grams(kept, grams);
    if (expected) {
      ASSERT_TRUE(compiled.may_match(grams)) << "grams pass over '" << search << "' in '" << kept << "'";
    }
    auto answer = compiled.match(kept);
    if (!answer) {
      ++unsure;
      continue;
    }
    ++definite;
    found += *answer ? 1 : 0;
    ASSERT_EQ(*answer, expected) << "search '" << search << "' in '" << kept << "' (trial " << trial << ")";
  }
  // Unsure answers come only from malformed bytes, which a quarter of the trials may hold.
  EXPECT_GT(definite, kTrials / 2);
  EXPECT_LT(unsure, kTrials / 4);
  EXPECT_GT(found, definite / 10);
  EXPECT_LT(found, definite - definite / 10);
}

TEST(LikeSearch, SearchesItCannotAnswerAndTextsItCannotKeep) {
  for (std::string search :
       {std::string("a\x01"), std::string("nul\0x", 5), std::string("\xC3"), std::string("\xEF\xBF\xBD")}) {
    EXPECT_FALSE(LikeSearch(search).decidable()) << search;
  }
  EXPECT_TRUE(LikeSearch("50%_off/É").decidable());
  EXPECT_FALSE(can_keep_text(std::string("a\0b", 3)));
  EXPECT_FALSE(can_keep_text("a\x01"));
  EXPECT_TRUE(can_keep_text("/pics/été/\xA9"));
}

}  // namespace
}  // namespace velmora::storage
