// The watch thread on its own thread with the real clock, inotify and the test worker: what a
// user sees when files arrive, change or their folder goes away.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/json/parse.h"
#include "core/platform/file_calls.h"
#include "src/storage/history.h"
#include "src/watch/commands.h"
#include "src/watch/test_support.h"
#include "src/watch/watch_loop.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WatchTest;
using testing::write_image;

class WatchThreadTest : public WatchTest {
 public:
  // Ends the thread and its watchers.
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    loop_.reset();
  }

 protected:
  ~WatchThreadTest() override { stop(); }
  void start(const std::vector<WatchFolder>& folders) {
    ASSERT_TRUE(set_watch_folders(*db_, running_, folders).has_value());
    loop_ = std::make_unique<WatchLoop>(host_);
    thread_ = std::jthread([this](std::stop_token stop) { loop_->run(stop); });
  }
  std::vector<std::vector<std::string>> jobs_of(const std::string& id) {
    std::vector<std::vector<std::string>> out;
    const json::Value jobs = watch_jobs(id);
    for (const json::Value& job : jobs.as_array()) {
      out.push_back(job_paths(static_cast<std::int64_t>(job.find("id")->as_u64())));
    }
    return out;
  }
  // Jobs of the folder that have ended.
  std::size_t ended_jobs(const std::string& id) {
    std::size_t n = 0;
    const json::Value jobs = watch_jobs(id);
    for (const json::Value& job : jobs.as_array()) n += job.find("status")->as_string() != "running";
    return n;
  }

  std::unique_ptr<WatchLoop> loop_;
  std::jthread thread_;
};

TEST_F(WatchThreadTest, SlowlyCopiedFileIsProcessedOnceAfterItIsStable) {
  start({folder("slow")});
  const std::string path = tree_.path("in/photo.jpg");
  const std::string bytes = testing::image_bytes(path, 64);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::size_t part = bytes.size() / 5 + 1;
  for (std::size_t at = 0; at < bytes.size(); at += part) {
    const std::size_t n = std::min(part, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  ::close(fd);
  // The job's row ends before the loop records the file and tells the page, so wait for all three.
  const std::string completed = R"({"error":null,"id":"slow","status":"completed"})";
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> statuses = events_.statuses();
    return ended_jobs("slow") == 1 && markers("slow").contains(path) &&
           std::ranges::find(statuses, completed) != statuses.end();
  }));
  EXPECT_THAT(jobs_of("slow"), ElementsAre(ElementsAre(path)));
  // Handled with its final signature, so it was taken only after the copy had ended.
  EXPECT_TRUE(markers("slow").at(path).starts_with(std::to_string(bytes.size()) + ":"));

  write_image(tree_, "in/next.jpg");
  ASSERT_TRUE(eventually([&] { return ended_jobs("slow") == 2; }));
  EXPECT_THAT(jobs_of("slow").front(), ElementsAre(tree_.path("in/next.jpg")));
}

TEST_F(WatchThreadTest, FilesAlreadyThereOnlyWithProcessExisting) {
  const std::string old_file = write_image(tree_, "in/old.jpg");
  tree_.mkdir("in2");
  const std::string old_in2 = write_image(tree_, "in2/old.jpg");
  WatchFolder keep = folder("keep");
  WatchFolder all = folder("all", "in2", "out2");
  all.processExisting = true;
  start({keep, all});

  ASSERT_TRUE(eventually([&] { return ended_jobs("all") == 1; }));
  EXPECT_THAT(jobs_of("all"), ElementsAre(ElementsAre(old_in2)));

  const std::string fresh = write_image(tree_, "in/new.jpg");
  ASSERT_TRUE(eventually([&] { return ended_jobs("keep") == 1; }));
  EXPECT_THAT(jobs_of("keep"), ElementsAre(ElementsAre(fresh)));
  EXPECT_THAT(markers("keep"), Contains(::testing::Key(old_file)));
}

TEST_F(WatchThreadTest, ModifiedFileOnlyWithProcessModified) {
  const std::string a = write_image(tree_, "plain-in/a.jpg");
  const std::string b = write_image(tree_, "modified-in/b.jpg");
  WatchFolder plain = folder("plain", "plain-in", "out1");
  WatchFolder modified = folder("modified", "modified-in", "out2");
  modified.processModified = true;
  start({plain, modified});

  write_image(tree_, "plain-in/a.jpg", 3);
  write_image(tree_, "modified-in/b.jpg", 3);
  ASSERT_TRUE(eventually([&] { return ended_jobs("modified") == 1; }));
  EXPECT_THAT(jobs_of("modified"), ElementsAre(ElementsAre(b)));

  // A file that arrives later shows the plain folder's scans have run: a was passed over.
  const std::string later = write_image(tree_, "plain-in/later.jpg");
  ASSERT_TRUE(eventually([&] { return ended_jobs("plain") == 1; }));
  EXPECT_THAT(jobs_of("plain"), ElementsAre(ElementsAre(later)));
}

TEST_F(WatchThreadTest, SubfoldersMadeLaterAreWatchedToo) {
  WatchFolder f = folder("deep");
  f.includeSubfolders = true;
  start({f});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let the watcher start
  tree_.mkdir("in/a/b");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string deep = write_image(tree_, "in/a/b/c/photo.png");
  ASSERT_TRUE(eventually([&] { return ended_jobs("deep") == 1; }));
  EXPECT_THAT(jobs_of("deep"), ElementsAre(ElementsAre(deep)));

  const std::string deeper = write_image(tree_, "in/a/b/c/later.png");
  ASSERT_TRUE(eventually([&] { return ended_jobs("deep") == 2; }));
  EXPECT_THAT(jobs_of("deep").front(), ElementsAre(deeper));
}

// A subfolder made while no inotify watch can be added (the user's watches used up) is scanned
// on every pass until its watch can be added: its files are processed then and afterwards.
TEST_F(WatchThreadTest, ASubfolderMadeWhileNoWatchCanBeAddedIsNotLost) {
  const std::string late = tree_.path("in/late");
  std::atomic<bool> exhausted{false};
  const platform::FileCalls system = platform::system_file_calls();
  platform::ScopedFileCalls seam({.add_watch = [&](int inotify, const std::string& folder,
                                                   std::uint32_t mask) -> std::expected<int, int> {
    if (exhausted.load() && folder.starts_with(late)) return std::unexpected(ENOSPC);
    return system.add_watch(inotify, folder, mask);
  }});
  struct StopFirst {
    WatchThreadTest* test;
    ~StopFirst() { test->stop(); }  // before the seam goes
  } stop_first{this};

  WatchFolder f = folder("deep");
  f.includeSubfolders = true;
  start({f});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let the watcher start
  exhausted = true;
  tree_.mkdir("in/late");
  // The scan that the new folder caused has found nothing by now.
  std::this_thread::sleep_for(3 * kPassInterval);
  const std::string during = write_image(tree_, "in/late/during.png");
  ASSERT_TRUE(eventually([&] { return ended_jobs("deep") == 1; }));
  EXPECT_THAT(jobs_of("deep"), ElementsAre(ElementsAre(during)));

  exhausted = false;
  std::this_thread::sleep_for(2 * platform::kUnwatchedRetry);
  const std::string after = write_image(tree_, "in/late/after.png");
  ASSERT_TRUE(eventually([&] { return ended_jobs("deep") == 2; }));
  EXPECT_THAT(jobs_of("deep").front(), ElementsAre(after));
}

TEST_F(WatchThreadTest, FolderDeletedOrRenamedIsReportedAndWatchedAgainWhenBack) {
  start({folder("gone")});
  write_image(tree_, "in/first.jpg");
  ASSERT_TRUE(eventually([&] { return ended_jobs("gone") == 1; }));

  fs::rename(tree_.path("in"), tree_.path("renamed"));
  const std::string missing =
      R"js({"error":"No such file or directory (os error 2)","id":"gone","status":"error"})js";
  ASSERT_TRUE(
      eventually([&] { return !events_.statuses().empty() && events_.statuses().back() == missing; }));

  write_image(tree_, "renamed/ignored.jpg");
  fs::remove_all(tree_.path("renamed"));
  tree_.mkdir("in");
  const std::string back = write_image(tree_, "in/back.jpg");
  ASSERT_TRUE(eventually([&] { return ended_jobs("gone") == 2; }));
  EXPECT_THAT(jobs_of("gone").front(), ElementsAre(back));
}

TEST_F(WatchThreadTest, ThousandsOfFilesAtOnce) {
  start({folder("many")});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  constexpr std::size_t kFiles = 2000;
  const std::string bytes = testing::image_bytes("a.png");
  for (std::size_t i = 0; i < kFiles; ++i) tree_.write("in/" + std::to_string(i) + ".png", bytes);

    // Every file is handed to a job once, and every job ends well. Sanitized workers take several
    // times longer.
#if VELMORA_SANITIZE_ADDRESS || VELMORA_SANITIZE_THREAD
  constexpr auto kAllHandedWithin = std::chrono::seconds(360);
#else
  constexpr auto kAllHandedWithin = std::chrono::seconds(120);
#endif
  ASSERT_TRUE(eventually([&] { return markers("many").size() == kFiles; }, kAllHandedWithin));
  std::size_t handed = 0;
  for (const std::string& status : events_.statuses()) {
    auto payload = json::parse_value(status);
    ASSERT_TRUE(payload.has_value());
    if (const json::Value* count = payload->find("count")) handed += count->as_u64();
    EXPECT_NE(payload->find("status")->as_string(), "error") << status;
  }
  EXPECT_EQ(handed, kFiles);
  ASSERT_TRUE(eventually([&] { return ended_jobs("many") == watch_jobs("many").as_array().size(); }));
}

}  // namespace
}  // namespace velmora::watch
