/*
 * Runs the inspection cache against real files in a test folder, with preferences in a test
 * storage and a fake inspector in place of the image engine. Tests compare how often the inspector
 * ran with what lies on disk: a hit leaves the count alone, while a miss raises it and normally
 * leaves a record file. To find that file, the fixture builds the record's name from the image's
 * current status just as the cache does, so the two computations must stay alike. The remaining
 * cases cover failures, links, the size limit and trimming.
 */
#include "src/storage/inspection_cache.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/json/parse.h"
#include "src/storage/cache_key.h"
#include "src/storage/settings.h"
#include "src/storage/test_support.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using velmora::testing::write_file;

class InspectionCache : public testing::StorageTest {
 protected:
  // The cache folder is the Velmora-cache folder inside tempDirectory, so cache_ must follow the
  // preference set here. It is not created yet, which lets a test see whether a call made it.
  void SetUp() override {
    StorageTest::SetUp();
    set_preferences(R"({"tempDirectory":")" + dir_.path("tmp") + R"("})");
    cache_ = dir_.path("tmp/Velmora-cache");
    image_ = dir_.path("photo.png");
    write_file(image_, "pretend image bytes");
    // The result tells which call made it: width repeats the edge asked for and height is the
    // running count, so a second inspection at edge 64 gives 64 by 2, not 64 by 1.
    inspect_ = [this](const std::string& path,
                      uint32_t max_edge) -> std::expected<ImageDetails, std::string> {
      ++inspections_;
      if (!fs::exists(path)) return std::unexpected("Nie można otworzyć obrazu");
      return ImageDetails{.preview = "data:image/png;base64,AAAA",
                          .format = "Png",
                          .width = max_edge,
                          .height = static_cast<uint32_t>(inspections_),
                          .color = "Rgb8",
                          .metadata = {{"Make", "Camera"}}};
    };
  }
  void set_preferences(const std::string& document) {
    ASSERT_TRUE(put_setting(*storage_, "preferences", json::parse_value(document).value()));
  }
  // Reads the file's status at the time of the call, so the path of an older record has to be
  // taken before the image is rewritten. EXPECT is used because gtest's ASSERT macros need a
  // function that returns void.
  std::string record_for(const std::string& path, uint32_t max_edge) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    uint64_t key = cache_key(path, static_cast<uint64_t>(info.st_size),
                             filetime_from_unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec), max_edge);
    return cache_ + "/" + cache_record_name(key);
  }
  std::expected<ImageDetails, std::string> inspect(const std::string& path, uint32_t max_edge) {
    return inspect_image_cached(*storage_, path, max_edge, inspect_);
  }
  size_t records() { return list_cache_entries_in(cache_).value().size(); }

  std::string cache_, image_;
  int inspections_ = 0;
  InspectImageFile inspect_;
};

TEST_F(InspectionCache, SecondCallIsAHitFromTheRecordFile) {
  auto first = inspect(image_, 256);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = inspect(image_, 256);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(inspections_, 1);
  EXPECT_EQ(*second, *first);
  std::string expected;
  write_image_details(*first, expected);
  EXPECT_EQ(read_file(record_for(image_, 256)), expected);

  // Another edge is another record; so is a rewritten image, and the old record stays.
  ASSERT_TRUE(inspect(image_, 512).has_value());
  EXPECT_EQ(inspections_, 2);
  // Taken before the rewrite, which grows the image from 19 to 22 bytes. The size is part of the
  // key, so the next call misses even if the modification time came out the same.
  std::string old_record = record_for(image_, 256);
  write_file(image_, "a longer pretend image");
  ASSERT_TRUE(inspect(image_, 256).has_value());
  EXPECT_EQ(inspections_, 3);
  EXPECT_TRUE(fs::exists(old_record));
  EXPECT_EQ(records(), 3u);
}

TEST_F(InspectionCache, BrokenRecordIsInspectedAgainAndReplaced) {
  ASSERT_TRUE(inspect(image_, 64).has_value());
  std::string record = record_for(image_, 64);
  // JSON cut off in the middle cannot be read as details, so the cache falls through to the
  // inspector instead of returning an error.
  write_file(record, R"({"preview":"x","format":)");
  auto again = inspect(image_, 64);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(inspections_, 2);
  // The second result has height 2, so equality here shows that the new details were written and
  // not the first ones kept.
  EXPECT_EQ(read_image_details(read_file(record)).value(), *again);
}

TEST_F(InspectionCache, PlantedLinkIsNeitherTrustedNorWrittenThrough) {
  fs::create_directories(cache_);
  std::string foreign = dir_.path("foreign.json");
  std::string planted;
  write_image_details({.preview = "evil", .format = "Png", .width = 1, .height = 1, .color = "Rgb8"},
                      planted);
  write_file(foreign, planted);
  // The link sits exactly where the cache looks for edge 32 and leads to a well-formed record, so
  // only refusing to follow it keeps "evil" out of the result.
  fs::create_symlink(foreign, record_for(image_, 32));
  auto details = inspect(image_, 32);
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(details->preview, "data:image/png;base64,AAAA");
  EXPECT_EQ(read_file(foreign), planted);
  EXPECT_FALSE(fs::is_symlink(record_for(image_, 32)));
}

// A missing image fails at the status check, before the cache folder is made or the inspector
// runs. A failed inspection comes later: the folder exists by then, but the error returns before
// anything is written.
TEST_F(InspectionCache, MissingImageAndFailedInspection) {
  auto missing = inspect(dir_.path("nope.png"), 64);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(inspections_, 0);

  InspectImageFile failing = [](const std::string&, uint32_t) -> std::expected<ImageDetails, std::string> {
    return std::unexpected("Nieobsługiwany format");
  };
  EXPECT_EQ(inspect_image_cached(*storage_, image_, 64, failing).error(), "Nieobsługiwany format");
  EXPECT_EQ(records(), 0u);
}

TEST_F(InspectionCache, SymlinkedCacheFolderFails) {
  fs::create_directories(dir_.path("elsewhere"));
  fs::create_directories(dir_.path("tmp"));
  fs::create_directory_symlink(dir_.path("elsewhere"), cache_);
  EXPECT_EQ(inspect(image_, 64).error(), "Cache directory cannot be a symlink");
}

TEST_F(InspectionCache, SizeLimitFromCacheGb) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Only an unsigned integer counts, so "7" and 7.0 fall back to the default of 5 GiB. Zero is a
  // valid value, not a missing one, and gives a limit of 0 bytes.
  auto limit = [](const char* document) { return cache_size_limit(json::parse_value(document).value()); };
  EXPECT_EQ(limit("{}"), 5 * kGiB);
  EXPECT_EQ(limit(R"({"cacheGb":"7"})"), 5 * kGiB);
  EXPECT_EQ(limit(R"({"cacheGb":7.0})"), 5 * kGiB);
  EXPECT_EQ(limit(R"({"cacheGb":7})"), 7 * kGiB);
  EXPECT_EQ(limit(R"({"cacheGb":0})"), 0u);
  EXPECT_EQ(limit("[]"), 5 * kGiB);
}

// Sparse files stand in for large records: only their reported size matters.
void sparse_record(const std::string& path, uint64_t size, int64_t mtime) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
  // Set after ftruncate, which would itself move the modification time that trimming sorts by.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(InspectionCache, MissTrimsOldestRecordsUntilTheNewOneFits) {
  set_preferences(R"({"tempDirectory":")" + dir_.path("tmp") + R"(","cacheGb":1})");
  fs::create_directories(cache_);
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // These must exist before the first inspection: the cache lists a folder when it first stores
  // there, and after that adds up only its own writes until they pass the limit.
  sparse_record(cache_ + "/a1.json", 400 * kMiB, 3000);  // newest
  sparse_record(cache_ + "/b2.json", 400 * kMiB, 1000);  // oldest
  sparse_record(cache_ + "/c3.json", 224 * kMiB, 2000);
  write_file(cache_ + "/notes.txt", "kept");
  // 1024 MiB in records: the new record does not fit until the oldest one is gone.
  ASSERT_TRUE(inspect(image_, 64).has_value());
  // Removing b2.json leaves 624 MiB, which has room for the new record under 1024 MiB, so trimming
  // stops before c3.json, the next oldest.
  EXPECT_FALSE(fs::exists(cache_ + "/b2.json"));
  EXPECT_TRUE(fs::exists(cache_ + "/c3.json"));
  EXPECT_TRUE(fs::exists(cache_ + "/a1.json"));
  EXPECT_TRUE(fs::exists(cache_ + "/notes.txt"));
  EXPECT_TRUE(fs::exists(record_for(image_, 64)));
}

}  // namespace
}  // namespace velmora::storage
