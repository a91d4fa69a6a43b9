/*
 * Runs the housekeeping functions against a real database and cache folder in a test directory,
 * with a fake job slot that can be set active or poisoned. Refusals are checked by their error
 * text and, where rows or files must survive, by what is left. Failures are provoked through the
 * file system itself, with an immutable file and a symlinked cache folder; the log file helpers
 * are tested without storage.
 */
#include "src/storage/maintenance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json/parse.h"
#include "src/storage/inspection_cache.h"
#include "src/storage/jobs.h"
#include "src/storage/settings.h"
#include "src/storage/test_support.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::raw_value;
using velmora::testing::write_file;

// Makes a file undeletable (even for root) while it lives; false when the file system refuses.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : path_(path) { ok_ = set(true); }
  // Clears the flag only if it was set here; left on, the file would block the removal of its
  // directory.
  ~Immutable() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    // Read-only, because an immutable file cannot be opened for writing and the destructor has to
    // open it again.
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The set call replaces the whole flag word, so the current flags are read first and only this
    // bit changes. When that read failed, done is already false and nothing is written.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

// A job slot for tests: its state is what the command layer's AppState would report.
struct FakeSlot {
  bool active = false;
  bool poisoned = false;
  int holds = 0;
  HoldJobSlot hold() {
    return [this](const SlotBody& body) -> std::expected<void, std::string> {
      if (poisoned) return std::unexpected(std::string(platform::kPoisonedLock));
      ++holds;
      return body(active);
    };
  }
};

class Maintenance : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Points the cache at the test directory; this row is also the one setting that counts() sees.
    ASSERT_TRUE(put_setting(*storage_, "preferences",
                            json::parse_value(R"({"tempDirectory":")" + dir_.path("tmp") + R"("})").value()));
    cache_ = dir_.path("tmp/Velmora-cache");
  }
  // One job with one file, marked completed so that it does not block clearing.
  int64_t finished_job() {
    int64_t id = create_job(*storage_, {"/a.png"}, json::Value(json::Object()), nullptr).value();
    EXPECT_TRUE(finish_job(*storage_, id, "completed"));
    return id;
  }
  // Three counts joined as text, jobs then files then settings: "211" is two jobs, one file, one
  // setting. It reads unambiguously only while each count stays below ten.
  std::string counts() {
    return raw_value(storage_->connection,
                     "SELECT (SELECT count(*) FROM jobs)||(SELECT count(*) FROM files)||"
                     "(SELECT count(*) FROM settings)");
  }

  std::string cache_;
  FakeSlot slot_;
  std::atomic<bool> watching_{true};
};

TEST_F(Maintenance, CacheInfoCreatesTheFolderAndSumsRecords) {
  auto empty = cache_info(*storage_);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(json::to_text(cache_info_to_value(*empty)), R"({"bytes":0,"items":0})");
  EXPECT_TRUE(fs::is_directory(cache_));
  write_file(cache_ + "/ab.json", "12345");
  write_file(cache_ + "/cd.json", "123");
  // Left out by its extension: the sum is 5 + 3 = 8 over two records, without these 7 bytes.
  write_file(cache_ + "/other.txt", "1234567");
  auto info = cache_info(*storage_).value();
  EXPECT_EQ(info.bytes, 8u);
  EXPECT_EQ(info.items, 2u);
}

TEST_F(Maintenance, ClearCacheStopsAtTheFirstUndeletableRecord) {
  fs::create_directories(cache_ + "/sub.json");
  for (const char* name : {"1.json", "2.json", "3.json"}) write_file(cache_ + "/" + name, "{}");
  write_file(cache_ + "/keep.txt", "x");
  // The listing decides which record is second, and clear_cache is expected to follow the same
  // order. The directory sub.json is not listed.
  auto listed = list_cache_entries(*storage_).value();
  ASSERT_EQ(listed.size(), 3u);
  // With the middle record stuck, one deletion before it and none after it show where the loop
  // stopped.
  Immutable stuck(listed[1].path);
  if (!stuck.ok()) GTEST_SKIP() << "the file system cannot mark a file immutable here";
  EXPECT_EQ(clear_cache(*storage_).error(), "Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(listed[0].path));
  EXPECT_TRUE(fs::exists(listed[1].path));
  EXPECT_TRUE(fs::exists(listed[2].path));
}

TEST_F(Maintenance, ClearCacheKeepsOtherFilesAndWaitsForPreviewLock) {
  fs::create_directories(cache_ + "/sub.json");
  write_file(cache_ + "/0.json", "{}");
  write_file(cache_ + "/keep.txt", "x");
  std::atomic<bool> finished = false;
  // Taken before the thread starts, so clear_cache has to wait; released before the join, which
  // would otherwise never return.
  std::unique_lock held(preview_lock().mutex);
  std::thread clearing([&] {
    EXPECT_TRUE(clear_cache(*storage_));
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished);
  write_file(cache_ + "/abc.json", "{}");  // written by the inspection that holds the lock
  held.unlock();
  clearing.join();
  EXPECT_FALSE(fs::exists(cache_ + "/0.json"));
  // Written while the lock was held, so it is gone only if the listing is taken under the lock.
  EXPECT_FALSE(fs::exists(cache_ + "/abc.json"));
  EXPECT_TRUE(fs::exists(cache_ + "/keep.txt"));
  EXPECT_TRUE(fs::is_directory(cache_ + "/sub.json"));
}

TEST_F(Maintenance, ClearProcessingHistoryRefusals) {
  finished_job();
  slot_.active = true;
  EXPECT_EQ(clear_processing_history(*storage_, slot_.hold()).error(),
            "Stop processing before clearing history");
  slot_.active = false;
  // The slot is free here; the refusal comes from the running row in the database.
  create_job(*storage_, {}, json::Value(json::Object()), nullptr).value();  // a row still marked running
  EXPECT_EQ(clear_processing_history(*storage_, slot_.hold()).error(),
            "Stop processing before clearing history");
  slot_.poisoned = true;
  EXPECT_EQ(clear_processing_history(*storage_, slot_.hold()).error(), platform::kPoisonedLock);
  EXPECT_EQ(counts(), "211");
}

TEST_F(Maintenance, ClearProcessingHistoryKeepsSettings) {
  finished_job();
  ASSERT_TRUE(clear_processing_history(*storage_, slot_.hold()));
  EXPECT_EQ(counts(), "001");
  EXPECT_EQ(slot_.holds, 1);
}

TEST_F(Maintenance, ClearApplicationDataSwitchesAutomationOffEvenWhenRefused) {
  finished_job();
  slot_.active = true;
  EXPECT_EQ(clear_application_data(*storage_, watching_, slot_.hold()).error(), "Stop processing first");
  EXPECT_FALSE(watching_);
  EXPECT_EQ(counts(), "111");
  // Switched on again so that the poisoned case proves the store by itself.
  watching_ = true;
  slot_.poisoned = true;
  EXPECT_EQ(clear_application_data(*storage_, watching_, slot_.hold()).error(), platform::kPoisonedLock);
  EXPECT_FALSE(watching_);
}

TEST_F(Maintenance, ClearApplicationDataKeepsTheDatabaseWhenTheCacheFails) {
  finished_job();
  fs::create_directories(dir_.path("elsewhere"));
  fs::create_directories(dir_.path("tmp"));
  // The symlink makes the clearing of the cache fail, which must end the command before the wipe.
  fs::create_directory_symlink(dir_.path("elsewhere"), cache_);
  EXPECT_EQ(clear_application_data(*storage_, watching_, slot_.hold()).error(),
            "Cache directory cannot be a symlink");
  EXPECT_EQ(counts(), "111");
}

TEST_F(Maintenance, ClearApplicationDataEmptiesCacheAndTables) {
  finished_job();
  fs::create_directories(cache_);
  write_file(cache_ + "/ab.json", "{}");
  ASSERT_TRUE(clear_application_data(*storage_, watching_, slot_.hold()));
  // Settings go too, so the database no longer holds tempDirectory; cache_ was built in SetUp and
  // still names the old folder.
  EXPECT_EQ(counts(), "000");
  EXPECT_FALSE(fs::exists(cache_ + "/ab.json"));
  EXPECT_TRUE(fs::exists(dir_.path("v.sqlite3")));
}

TEST(LogFiles, PickedByExactExtensionAndSortedStably) {
  const std::pair<const char*, bool> cases[] = {
      {"app.log", true}, {"app.LOG", false}, {"app.log.1", false}, {"log", false},
      {".log", false},   {"a.b.log", true},  {"old.log", true},    {".hidden.log", true},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_log_file(platform::FolderEntry{
                  .path = std::string("/logs/") + name, .name = name, .is_regular = true}),
              expected)
        << name;
  }
  // The name alone is not enough: a directory or a link called old.log is refused because
  // is_regular stays false.
  EXPECT_FALSE(
      is_log_file(platform::FolderEntry{.path = "/logs/old.log", .name = "old.log", .is_directory = true}));
  EXPECT_FALSE(
      is_log_file(platform::FolderEntry{.path = "/logs/old.log", .name = "old.log", .is_link = true}));

  std::vector<platform::FolderEntry> items = {{.name = "b", .modified = {5, 0}},
                                              {.name = "a", .modified = {9, 0}},
                                              {.name = "c", .modified = {5, 0}},
                                              {.name = "d", .modified = {1, 999}}};
  // d has the earliest time, b and c tie at 5 and keep their order, a is last at 9.
  sort_logs_by_modified(items);
  std::vector<std::string> order;
  for (const auto& item : items) order.push_back(item.name);
  EXPECT_THAT(order, ::testing::ElementsAre("d", "b", "c", "a"));

  // Equal times: the later-listed file is read as the newest.
  std::vector<platform::FolderEntry> ties = {{.name = "first.log", .modified = {7, 0}},
                                             {.name = "second.log", .modified = {7, 0}}};
  sort_logs_by_modified(ties);
  EXPECT_EQ(ties.back().name, "second.log");
}

}  // namespace
}  // namespace velmora::storage
