/*
 * Checks the picture cache, the lifting of data URLs into it and the recipes kept by picture id.
 * The lifting tests build small JSON answers with data_url, run them through lift_data_images and
 * read the new ids back with id_in. The budget and limit tests use sizes small enough to work out
 * by hand which entry has to go. Each test makes its own cache or recipe store, so no state passes
 * between them.
 */
#include "src/shell/image_cache.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/shell/image_recipes.h"

namespace velmora::shell {
namespace {

std::string data_url(std::string_view type, const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = "data:" + std::string(type) + ";base64," + text;
  g_free(text);
  return out;
}

constexpr std::string_view kKeys[] = {"preview", "before", "after"};
constexpr std::string_view kPrefix = "velmora://localhost/.image/";

// Finds the id behind a lifted member, or an empty string when the member does not hold a URL with
// the prefix. It matches the exact text "key":"prefix, so it relies on answers written without
// spaces around the colon.
std::string id_in(const std::string& answer, std::string_view key) {
  auto at = answer.find("\"" + std::string(key) + "\":\"" + std::string(kPrefix));
  if (at == std::string::npos) return "";
  // The 4 stands for the two quotes around the key, the colon and the opening quote of the value.
  // For "preview" the id starts 7 + 4 + 27 = 38 characters after the match.
  auto start = at + key.size() + 4 + kPrefix.size();
  return answer.substr(start, answer.find('"', start) - start);
}

TEST(ImageCacheTest, PicturesOfAnAnswerBecomeUrlsOfTheirBytes) {
  ImageCache cache(1 << 20);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
  // The second "preview" sits inside an array, below the top level, so it has to stay although its
  // value is a valid raster data URL.
  const std::string answer =
      "{\"preview\":\"" + data_url("image/png", png) +
      "\",\"format\":\"Png\",\"metadata\":[{\"preview\":\"data:image/png;base64,AAAA\"}]}";
  std::string lifted = lift_data_images(answer, kKeys, cache, kPrefix);
  const std::string id = id_in(lifted, "preview");
  ASSERT_EQ(id.size(), 32u) << lifted;
  // Only the named top-level members change; the rest keeps its text and order.
  EXPECT_EQ(lifted, "{\"preview\":\"" + std::string(kPrefix) + id +
                        "\",\"format\":\"Png\",\"metadata\":[{\"preview\":\"data:image/png;base64,AAAA\"}]}");
  auto image = cache.get(id);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image->bytes, png);
  EXPECT_EQ(image->contentType, "image/png");
  // The same picture again is the same URL; another one another.
  EXPECT_EQ(lift_data_images(answer, kKeys, cache, kPrefix), lifted);
  // The same picture under another member must give the same id, because the member's name takes
  // no part in the hash. The "jpeg bytes" are no real JPEG: lifting goes by the declared type and
  // does not look into the bytes.
  std::string pair = lift_data_images("{\"before\":\"" + data_url("image/png", png) + "\",\"after\":\"" +
                                          data_url("image/jpeg", "jpeg bytes") + "\",\"outputSize\":10}",
                                      kKeys, cache, kPrefix);
  EXPECT_EQ(id_in(pair, "before"), id);
  ASSERT_EQ(id_in(pair, "after").size(), 32u) << pair;
  EXPECT_NE(id_in(pair, "after"), id);
  EXPECT_EQ(cache.get(id_in(pair, "after"))->contentType, "image/jpeg");
}

TEST(ImageCacheTest, EachLiftedPictureIsHeardWithItsMemberAndId) {
  ImageCache cache(1 << 20);
  std::vector<std::pair<std::string, std::string>> heard;
  const std::string lifted =
      lift_data_images("{\"before\":\"" + data_url("image/png", "png a") + "\",\"after\":\"" +
                           data_url("image/png", "png b") + "\",\"preview\":\"data:text/plain;base64,AAAA\"}",
                       kKeys, cache, kPrefix, [&](std::string_view key, std::string_view id) {
                         // Both views are copied, since they point to strings that
                         // lift_data_images frees before it returns.
                         heard.emplace_back(std::string(key), std::string(id));
                       });
  // Sorted so that the checks below do not depend on the order in which the members are heard.
  std::sort(heard.begin(), heard.end());
  ASSERT_EQ(heard.size(), 2u) << "no picture, nothing heard";
  EXPECT_EQ(heard[0], (std::pair<std::string, std::string>{"after", id_in(lifted, "after")}));
  EXPECT_EQ(heard[1], (std::pair<std::string, std::string>{"before", id_in(lifted, "before")}));
}

TEST(ImageRecipesTest, KeepsTheMostRecentCallOfEachPictureUpToItsLimit) {
  ImageRecipes recipes(2);
  recipes.remember("a", {"inspect_image", R"({"path":"/a.jpg","maxEdge":128})", "preview"});
  recipes.remember("b", {"compare_image", R"({"path":"/b.jpg"})", "after"});
  // Remembering "a" again replaces its recipe and moves it ahead of "b", so "c" as the third id
  // pushes out "b" and not "a".
  recipes.remember("a", {"inspect_image", R"({"path":"/a2.jpg","maxEdge":128})", "preview"});  // a again
  recipes.remember("c", {"inspect_image", R"({"path":"/c.jpg","maxEdge":128})", "preview"});
  EXPECT_EQ(recipes.find("b"), std::nullopt) << "the least recently remembered goes";
  ASSERT_TRUE(recipes.find("a").has_value());
  EXPECT_EQ(recipes.find("a")->args, R"({"path":"/a2.jpg","maxEdge":128})");
  EXPECT_EQ(recipes.find("c")->key, "preview");
  EXPECT_EQ(recipes.find("zz"), std::nullopt);
}

TEST(ImageCacheTest, WhatIsNoRasterDataUrlStaysInTheAnswer) {
  ImageCache cache(1 << 20);
  // In turn: a type not on the list, no base64 marker, a character outside the alphabet, a plain
  // path, a null, an array at the top, an object that is never closed, and no named member at all.
  const std::string cases[] = {
      R"({"preview":"data:image/svg+xml;base64,PHN2Zz4=")"
      "}",
      R"({"preview":"data:image/png,plain"})",
      R"({"preview":"data:image/png;base64,AA%41"})",
      R"({"preview":"/home/u/a.png"})",
      R"({"preview":null,"format":"Png"})",
      R"([{"preview":"data:image/png;base64,AAAA"}])",
      R"({"preview":"data:image/png;base64,AAAA")",
      R"({"ok":false})",
  };
  for (const auto& answer : cases)
    EXPECT_EQ(lift_data_images(answer, kKeys, cache, kPrefix), answer) << answer;
  // The unclosed object does hold a decodable picture, so a count of zero also shows that nothing
  // is stored before the whole answer has been read.
  EXPECT_EQ(cache.bytes_kept(), 0u);
}

TEST(ImageCacheTest, TheLeastRecentlyUsedGoBeyondTheBudget) {
  ImageCache cache(1000);
  const std::string a = cache.put(std::string(400, 'a'), "image/png");
  const std::string b = cache.put(std::string(400, 'b'), "image/png");
  ASSERT_TRUE(cache.get(a).has_value());  // a is now the more recent
  // The third picture brings the total to 1200, over the budget of 1000; dropping "b" alone brings
  // it back to 800.
  const std::string c = cache.put(std::string(400, 'c'), "image/png");
  EXPECT_TRUE(cache.get(a).has_value());
  EXPECT_FALSE(cache.get(b).has_value());
  EXPECT_TRUE(cache.get(c).has_value());
  EXPECT_EQ(cache.bytes_kept(), 800u);
  // One picture over the whole budget is kept alone: the answer that names it comes next.
  const std::string big = cache.put(std::string(5000, 'd'), "image/png");
  EXPECT_TRUE(cache.get(big).has_value());
  EXPECT_FALSE(cache.get(a).has_value());
  EXPECT_EQ(cache.bytes_kept(), 5000u);
  // An id is only compared with the keys of the index, so a text shaped like a path is just
  // another unknown id.
  for (const char* id : {"", "0", "../../etc/passwd", "00000000000000000000000000000000"}) {
    EXPECT_FALSE(cache.get(id).has_value()) << id;
  }
}

}  // namespace
}  // namespace velmora::shell
