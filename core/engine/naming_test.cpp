#include "core/engine/naming.h"

#include <gtest/gtest.h>

#include "core/engine/export.h"
#include "core/engine/export_fixtures.h"

namespace velmora::engine {
namespace {

TEST(NamingTest, TemplatesExpandEveryTokenInOrder) {
  struct Case {
    std::string source;
    std::string filename;
    std::string format;
    bool lossless;
    std::string expected;
  };
  const Case cases[] = {
      {"/in/photo.jpg", "", "webp", false, "photo"},
      {"/in/photo.jpg", "{name}_{operation}", "jpeg", false, "photo_processed"},
      {"/in/photo.jpg", "{name}_{operation}", "png", true, "photo_optimized"},
      {"/in/photo.jpg", "{name}-{width}x{height}", "png", false, "photo-1920x1080"},
      {"/in/a{format}b.png", "{name}", "tiff", false, "atiffb"},  // the stem is expanded too
      {"/in/{width}.png", "{name}", "png", false, "1920"},
      {"/in/photo.png", "{counter}-{date}-{x}", "png", false, "{counter}-{date}-{x}"},
      {"/in/archive.tar.gz", "", "png", false, "archive.tar"},
      {"/in/.hidden", "", "png", false, ".hidden"},
      {"/in/noext", "{name}{name}", "png", false, "noextnoext"},
      {"/in/dir/", "", "png", false, "dir"},
      // A backslash in a source's name is an ordinary character; only a template may not hold one.
      {"/in/a\\b.png", "", "png", false, "a\\b"},
      {"/in/a\\b.png", "{name}_{width}", "png", false, "a\\b_1920"},
  };
  for (const Case& c : cases) {
    Pipeline p = testing::export_pipeline("/out", c.format);
    p.filename = c.filename;
    auto name = expand_name_template(c.source, p, 1920, 1080, c.lossless);
    ASSERT_TRUE(name.has_value()) << c.source << " " << c.filename;
    EXPECT_EQ(*name, c.expected) << c.source << " " << c.filename;
  }
}

TEST(NamingTest, BadNamesAreRefused) {
  const std::string refused[] = {".", "..", "a/b", "a\\b", std::string("a\0b", 3), "{name}"};
  for (const std::string& filename : refused) {
    Pipeline p = testing::export_pipeline("/out");
    p.filename = filename;
    // "{name}" of a source without a file name expands to nothing.
    auto name = expand_name_template("/", p, 1, 1, false);
    ASSERT_FALSE(name.has_value()) << filename;
    EXPECT_EQ(name.error(), "Nieprawidłowy szablon nazwy pliku");
  }
  // No template and an empty stem.
  EXPECT_FALSE(expand_name_template("/", testing::export_pipeline("/out"), 1, 1, false).has_value());
  EXPECT_FALSE(expand_name_template("/in/..", testing::export_pipeline("/out"), 1, 1, false).has_value());
  // Other characters pass here; the file system judges them.
  Pipeline p = testing::export_pipeline("/out");
  p.filename = "a:b*?<>|";
  EXPECT_EQ(*expand_name_template("/in/x.png", p, 1, 1, false), "a:b*?<>|");
}

TEST(NamingTest, PathTextReplacesWhatIsNotUtf8) {
  EXPECT_EQ(path_text("zdjęcie.png"), "zdjęcie.png");
  EXPECT_EQ(path_text("a\xff"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off character is one replacement; a bad continuation starts a new one.
  EXPECT_EQ(path_text("\xE2\x82"
                      "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(path_text("\xE0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(path_text("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(CommonParentDirTest, DeepestSharedFolder) {
  EXPECT_EQ(common_parent_dir({"/a/b/x.png", "/a/c/y.png"}), "/a");
  EXPECT_EQ(common_parent_dir({"/a/b/x.png", "/a/b/y.png"}), "/a/b");
  EXPECT_EQ(common_parent_dir({"/a/b/x.png", "/a/b/c/d/y.png"}), "/a/b");
  // Components, not text: /a/bc does not start with /a/b.
  EXPECT_EQ(common_parent_dir({"/a/b/x.png", "/a/bc/y.png"}), "/a");
  EXPECT_EQ(common_parent_dir({"/a/x.png", "/b/y.png"}), "/");
  EXPECT_EQ(common_parent_dir({"/a/x.png", "b/y.png"}), std::nullopt);
  EXPECT_EQ(common_parent_dir({}), std::nullopt);
  EXPECT_EQ(common_parent_dir({"/"}), std::nullopt);
  EXPECT_EQ(common_parent_dir({"in/a/x.png", "in/b/y.png"}), "in");
}

TEST(TodayDateTest, UtcCalendarDays) {
  using namespace std::chrono;
  auto at = [](long long seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); };
  EXPECT_EQ(utc_date(at(0)), "1970-01-01");
  EXPECT_EQ(utc_date(at(-86400 * 400)), "1970-01-01");
  // 2026-03-05 00:00:00 and 23:59:59 UTC; the local zone plays no part.
  EXPECT_EQ(utc_date(at(1772668800)), "2026-03-05");
  EXPECT_EQ(utc_date(at(1772668800 + 86399)), "2026-03-05");
  EXPECT_EQ(utc_date(at(951782400)), "2000-02-29");
  EXPECT_EQ(utc_date(at(4107542400 - 1)), "2100-02-28");
  EXPECT_EQ(today_date().size(), 10u);
}

}  // namespace
}  // namespace velmora::engine
