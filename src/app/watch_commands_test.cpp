// The watch folders behind the command layer: the dispatcher's set_watch_folders, and the
// automation started at set-up running a job through the app.

#include "src/app/watch_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "core/json/parse.h"
#include "src/app/dispatcher.h"
#include "src/app/setup.h"
#include "src/storage/settings.h"
#include "src/watch/test_support.h"
#include "testing/temp_folder.h"

namespace velmora::app {
namespace {

using ::testing::HasSubstr;
using velmora::testing::TempFolder;
using watch::testing::eventually;
using watch::testing::write_image;

// An application with its storage.
std::unique_ptr<App> make_test_app(const TempFolder& tree, watch::testing::EventLog& events) {
  auto a = make_app();
  auto db = storage::open_storage(tree.path("v.sqlite3"), false);
  // A function that returns a value cannot use ASSERT_TRUE, so a failed open throws, which gtest
  // reports as a failure of the test.
  if (!db) throw std::runtime_error(db.error());
  a->storage = std::move(*db);
  a->worker_program = VELMORA_WORKER_TEST;
  a->events = events.sink();
  return a;
}

// Keeps `app` until the process ends: a started watch thread, never joined, goes on using it.
App& keep_until_exit(std::unique_ptr<App> app) {
  // The vector is allocated and never deleted, so no static destructor frees an App at exit while
  // its watch thread still runs. The returned reference survives growth of the vector, since only
  // the unique_ptrs move, not the Apps.
  static auto* kept = new std::vector<std::unique_ptr<App>>;
  return *kept->emplace_back(std::move(app));
}

std::expected<std::string, std::string> call(App& a, std::string_view name, const std::string& args) {
  // The promise turns the callback into a return value: get() blocks until the answer is set,
  // whichever thread sets it. Capturing by reference relies on that wait.
  std::promise<std::expected<std::string, std::string>> answer;
  EXPECT_TRUE(dispatch_command(a, name, args, [&](auto result) { answer.set_value(std::move(result)); }));
  return answer.get_future().get();
}

std::string folder_json(const TempFolder& tree, const std::string& id) {
  // The id and the paths go into the JSON unescaped, so they must hold no quote or backslash.
  return R"({"id":")" + id + R"(","folder":")" + tree.path("in") + R"(","enabled":true,"stabilityDelay":1,)" +
         R"("pipeline":{"format":"jpeg","quality":80,"maxWidth":64,"maxHeight":64,"resize":true,"crop":false,)" +
         R"("workers":0,"output":")" + tree.path("out") + R"("}})";
}

TEST(AppWatch, SetWatchFoldersThroughTheDispatcher) {
  TempFolder tree;
  tree.mkdir("in");
  watch::testing::EventLog events;
  auto app = make_test_app(tree, events);
  App& a = *app;

  auto not_list = call(a, "set_watch_folders", R"({"folders":"x"})");
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error(),
            "invalid args `folders` for command `set_watch_folders`: invalid type: string \"x\", expected a "
            "sequence");

  auto bad_record = call(a, "set_watch_folders", R"({"folders":[{"enabled":1}]})");
  ASSERT_FALSE(bad_record.has_value());
  EXPECT_THAT(bad_record.error(),
              HasSubstr("invalid args `folders` for command `set_watch_folders`: invalid type"));

  // The record has no pipeline, yet the error is about the output folder: the gap passes the
  // decoding of the arguments and is refused afterwards.
  auto relative =
      call(a, "set_watch_folders", R"({"folders":[{"id":"a","folder":")" + tree.path("in") + R"("}]})");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "Choose an absolute output folder");

  // Builds f0 to f12, thirteen complete records with distinct ids, one over the limit of 12; the
  // comma is left out only before the first.
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + folder_json(tree, "f" + std::to_string(i));
  thirteen += "]";
  auto too_many = call(a, "set_watch_folders", R"({"folders":)" + thirteen + "}");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "Maximum 12 watch folders");

  auto ok = call(a, "set_watch_folders", R"({"folders":[)" + folder_json(tree, "a") + "]}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "null");
  // The answer is just null, so the test reads the setting back from storage. The first
  // dereference unwraps the read's result, the second the value found.
  auto stored = watch::watch_folders_from_value(**storage::get_setting(*a.storage, watch::kWatchFoldersKey));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->front().folder, tree.path("in"));
}

TEST(AppWatch, AutomationStartedAtSetUpProcessesNewFiles) {
  TempFolder tree;
  tree.mkdir("in");
  watch::testing::EventLog events;
  App& a = keep_until_exit(make_test_app(tree, events));
  // Both preferences and the folder list are stored before start_automation, which is expected to
  // raise the running flag without a set_automation_running call.
  ASSERT_TRUE(
      storage::put_setting(*a.storage, "preferences",
                           *json::parse_value(R"({"automationEnabled":true,"automationOnStartup":true})"))
          .has_value());
  ASSERT_TRUE(call(a, "set_watch_folders", R"({"folders":[)" + folder_json(tree, "a") + "]}").has_value());

  start_automation(a);
  EXPECT_TRUE(a.watch_session.running.load());
  // Written only after the start, so the running automation has to notice the file by itself.
  write_image(tree, "in/photo.jpg", 8);
  // Polls because the job runs in the background. The empty check guards back(), and only the
  // latest status counts, so earlier ones may come first. The comparison is with the exact text,
  // including the order error, id, status.
  ASSERT_TRUE(eventually([&] {
    auto statuses = events.statuses();
    return !statuses.empty() && statuses.back() == R"({"error":null,"id":"a","status":"completed"})";
  }));

  auto history = call(a, "load_watch_history", R"({"id":"a"})");
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_THAT(*history, HasSubstr(R"("status":"completed")"));

  // The command layer's own switch reaches the same flag.
  ASSERT_TRUE(call(a, "set_automation_running", R"({"enabled":false})").has_value());
  EXPECT_FALSE(a.watch_session.running.load());
}

}  // namespace
}  // namespace velmora::app
