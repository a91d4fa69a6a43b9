// The command layer end to end: velmora-commands with its own data folder, driven one JSON line
// per call, with real jobs run by real worker processes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "src/storage/jobs.h"
#include "src/storage/seen_marker_table.h"
#include "src/storage/settings.h"
#include "src/storage/storage.h"
#include "testing/temp_folder.h"
#include "testing/trap_fifo.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using std::chrono::steady_clock;
using testing::CommandsDriver;
using velmora::testing::TempFolder;
using velmora::testing::TrapFifo;
using velmora::testing::write_file;

// The build has to define this macro as the path of the driver program, which the tests start as a
// process of their own.
const std::string kDriver = VELMORA_COMMANDS;

// Bad JSON is recorded as a failure and becomes a null value, so the caller goes on. ASSERT_TRUE
// could not be used here, as it needs a function that returns nothing.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// The images of an import's answer.
json::Value imported_images(std::string_view answer) {
  // The parsed value needs a name: `images` points into it, and the result is copied out before it
  // goes.
  const json::Value value = parse(answer);
  const json::Value* images = value.find("images");
  EXPECT_TRUE(images != nullptr) << answer;
  return images != nullptr ? *images : json::Value();
}

// Each test gets a fresh temporary folder and a driver process of its own. The database therefore
// starts empty and ids count from 1, which is why tests can ask for report 1 or 2 without looking
// the number up.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : driver_(kDriver, testing::test_environment(root_.path())) {}

  // The driver's data folder under the test environment. Tests look here for what the driver
  // leaves on disk: its database, its logs and the diagnostics report.
  std::string data() const { return root_.path("appdata/pl.halvertin.velmora"); }

  // The answer of a call: its ok value as compact text, or "error: " and its text.
  std::string run(const std::string& cmd, std::string_view args = "{}") {
    // The arguments pass through parse() first, so a badly quoted literal in a test fails by
    // itself instead of showing only as a strange answer.
    return driver_.ok_text(driver_.call(cmd, parse(args)));
  }

  // mkdir makes one level only, so a nested name such as "in/sub" needs folder("in") before it.
  std::string folder(const std::string& name) {
    std::string path = root_.path(name);
    ::mkdir(path.c_str(), 0700);
    return path;
  }

  // Built from JSON values rather than by joining text, so paths need no escaping by hand.
  std::string pipeline_args(const std::vector<std::string>& paths, const std::string& output) {
    json::Array listed;
    for (const auto& p : paths) listed.emplace_back(p);
    json::Object args;
    args.insert("paths", std::move(listed));
    args.insert("pipeline", testing::pipeline_value(output));
    return json::to_text(json::Value(std::move(args)));
  }

  // Watches `in` as the folder "w" (into "out", stable after a second) with automation on.
  void watch(const std::string& in, bool process_existing) {
    json::Object record;
    record.insert("id", "w");
    record.insert("folder", in);
    record.insert("enabled", true);
    record.insert("pipeline", testing::pipeline_value(root_.path("out")));
    record.insert("stabilityDelay", 1);
    record.insert("processExisting", process_existing);
    json::Array folders;
    folders.emplace_back(std::move(record));
    json::Object args;
    args.insert("folders", std::move(folders));
    // The folders are set first, then automation is allowed in the preferences, and only then is
    // it started. A failed ASSERT leaves just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(driver_.ok_text(driver_.call("set_watch_folders", args)), "null");
    ASSERT_EQ(run("save_value", R"({"key":"preferences","value":{"automationEnabled":true}})"), "null");
    ASSERT_EQ(run("set_automation_running", R"({"enabled":true})"), "null");
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : driver_.events()) names.push_back(e.find("event")->as_string());
    return names;
  }

  // The order of these two members matters: the folder must exist before the driver starts in it,
  // and members are destroyed in reverse, so the driver goes before its folder is removed.
  TempFolder root_;
  CommandsDriver driver_;
};

// Does not use the fixture, whose constructor starts the driver at once: here the database has to
// hold its running jobs before the driver's set-up sees it.
TEST(CommandsSetUpTest, JobsLeftRunningAreInterruptedBeforeTheFirstCommand) {
  TempFolder root;
  std::string data = root.path("appdata");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data + "/pl.halvertin.velmora").c_str(), 0700), 0);
  {
    // The inner block lets go of the database before the driver starts on the same file.
    auto db = storage::open_storage(data + "/pl.halvertin.velmora/vantaloop.sqlite3", false);
    ASSERT_TRUE(db.has_value());
    // A new database numbers its jobs from 1; the UPDATE by id and both load_report calls below
    // rely on that.
    ASSERT_EQ(storage::create_job(**db, {root.path("a.png")}, json::Object(), nullptr).value_or(0), 1);
    // The program that made job 1 has ended; this test, which made job 2, lives on.
    ASSERT_TRUE((*db)->connection.exec("UPDATE jobs SET host_pid=99999999 WHERE id=1"));
    ASSERT_EQ(storage::create_job(**db, {root.path("a.png")}, json::Object(), nullptr).value_or(0), 2);
  }
  CommandsDriver driver(kDriver, testing::test_environment(root.path()));
  json::Value report = parse(driver.ok_text(driver.call("load_report", parse(R"({"id":1})"))));
  // Linux gives out no process id as high as 99999999 (its ceiling is 4194304), so job 1 counts as
  // left behind. Job 2 belongs to a process that is still alive and must stay running, which shows
  // that set-up does not simply end every open job.
  EXPECT_EQ(json::to_text(*report.find("status")), R"("interrupted")");
  json::Value live = parse(driver.ok_text(driver.call("load_report", parse(R"({"id":2})"))));
  EXPECT_EQ(json::to_text(*live.find("status")), R"("running")");
  EXPECT_EQ(driver.finish(), 0);
}

TEST_F(CommandsTest, RefusalsOfTheDispatcher) {
  // The refusals come from three places: an unknown name from the dispatcher, a bad parameter from
  // the argument readers, and the rest from the bodies of the commands. The texts are compared
  // whole.
  EXPECT_EQ(run("Load_value", R"({"key":"k"})"), "error: Command Load_value not found");
  // A trailing space makes it another name. The answer repeats the name as sent, hence the two
  // spaces before "not found".
  EXPECT_EQ(run("load_value ", R"({"key":"k"})"), "error: Command load_value  not found");
  EXPECT_EQ(run("load_report", R"({"id":"5"})"),
            "error: invalid args `id` for command `load_report`: invalid type: string \"5\", expected i64");
  EXPECT_EQ(
      run("load_report", R"({"id":2.5})"),
      "error: invalid args `id` for command `load_report`: invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(
      run("save_value", R"({"key":"k"})"),
      "error: invalid args `value` for command `save_value`: command save_value missing required key value");
  EXPECT_EQ(
      run("inspect_image", R"({"path":"x","maxEdge":-1})"),
      "error: invalid args `maxEdge` for command `inspect_image`: invalid value: integer `-1`, expected u32");
  // Two bad parameters: the first in table order is reported.
  EXPECT_EQ(
      run("update_history", R"({"id":"x","title":5})"),
      "error: invalid args `id` for command `update_history`: invalid type: string \"x\", expected i64");
  // Actions are matched with their case: "Pause" is unknown, while "cancel" is known and gets as
  // far as finding that no job is active. "Logs" and "Terms" below fail for the same reason as
  // "Pause".
  EXPECT_EQ(run("control_job", R"({"action":"Pause"})"), "error: Nieznana operacja");
  EXPECT_EQ(run("control_job", R"({"action":"cancel"})"), "error: Brak aktywnego zadania");
  EXPECT_EQ(run("open_local_folder", R"({"kind":"Logs"})"), "error: Missing folder");
  EXPECT_EQ(run("open_app_link", R"({"kind":"Terms"})"), "error: Unsupported application link");
  // An id of 41 characters is refused outright, while a short id that names no watcher is accepted
  // and has an empty history.
  EXPECT_EQ(run("load_watch_history", R"({"id":")" + std::string(41, 'w') + R"("})"),
            "error: Invalid watcher");
  EXPECT_EQ(run("load_watch_history", R"({"id":"none"})"), "[]");
}

TEST_F(CommandsTest, StoredValuesAndPreferences) {
  // A key that was never saved and a key saved as null both load as null, so load_value cannot
  // tell them apart.
  EXPECT_EQ(run("load_value", R"({"key":"never"})"), "null");
  EXPECT_EQ(run("save_value", R"({"key":"never","value":null})"), "null");
  EXPECT_EQ(run("load_value", R"({"key":"never"})"), "null");
  // Parameters that a command does not know are ignored, "extra" here and "value" in the load
  // below. Members of an object come back sorted by key: saved as b, a and loaded as a, b.
  EXPECT_EQ(run("save_value", R"({"key":"k","value":{"b":1,"a":[2]},"extra":true})"), "null");
  EXPECT_EQ(run("load_value", R"({"key":"k","value":"ignored"})"), R"({"a":[2],"b":1})");

  EXPECT_EQ(run("save_value", R"({"key":"preferences","value":{"bogus":1}})"),
            "error: Unknown preference: bogus");
  EXPECT_EQ(run("load_value", R"({"key":"preferences"})"), "null") << "a refused document is not stored";
  EXPECT_EQ(run("save_value", R"({"key":"preferences","value":{"schemaVersion":2}})"),
            "error: Unsupported preferences version");
  EXPECT_EQ(run("save_value", R"({"key":"Preferences","value":{"bogus":1}})"), "null")
      << "other keys are free";
  EXPECT_EQ(run("save_value", R"({"key":"preferences","value":{"logLevel":"debug"}})"), "null");
  EXPECT_EQ(run("load_value", R"({"key":"preferences"})"), R"({"logLevel":"debug"})");
  // save_value checks the document under "preferences" but takes a plain string under this key.
  // The type check on folders belongs to set_watch_folders.
  EXPECT_EQ(run("save_value", R"({"key":"watchFolders","value":"not checked here"})"), "null");
}

TEST_F(CommandsTest, HistoryEntriesAndTheirLimits) {
  std::string pipeline = json::to_text(testing::pipeline_value(root_.path("out")));
  // An accepted call answers with the id of the new entry. A refused one uses up no id, so the
  // first title gives 1, the one of 501 bytes is refused, and the next accepted title gives 2.
  auto create = [&](const std::string& title, const std::string& paths = "[]") {
    return run("create_history", R"({"paths":)" + paths + R"(,"pipeline":)" + pipeline + R"(,"title":")" +
                                     title + R"(","notes":""})");
  };
  EXPECT_EQ(create(std::string(500, 't')), "1");
  EXPECT_EQ(create(std::string(501, 't')), "error: Zbyt długi opis");
  std::string polish;
  for (int i = 0; i < 250; ++i) polish += "ł";
  EXPECT_EQ(create(polish), "2") << "250 two-byte letters are 500 bytes";
  // 251 characters but 501 bytes: the limit counts bytes, so a title in Polish reaches it with
  // fewer letters than one in plain ASCII.
  EXPECT_EQ(create(polish + "a"), "error: Zbyt długi opis");

  json::Value first = parse(run("load_history"));
  ASSERT_TRUE(first.is_array());
  EXPECT_EQ(first.as_array().size(), 2u);
  // A null offset reads as no offset, which starts at the same place as 0.
  EXPECT_EQ(run("load_history", R"({"offset":null})"), run("load_history", R"({"offset":0})"));
  // A missing entry is worded differently by each command. The text of update_history covers two
  // cases, an entry that is absent and one whose job still runs.
  EXPECT_EQ(run("load_report", R"({"id":99})"), "error: Query returned no rows");
  EXPECT_EQ(run("delete_history", R"({"id":99})"), "error: Brak wpisu");
  EXPECT_EQ(run("update_history", R"({"id":99,"title":"t","notes":"n","pipeline":)" + pipeline + "}"),
            "error: Brak wpisu lub zadanie nadal działa");

  // A draft takes the new pipeline; its report shows it.
  std::string other = json::to_text(testing::pipeline_value(root_.path("elsewhere"), "jpeg"));
  EXPECT_EQ(run("update_history", R"({"id":1,"title":"new","notes":"n","pipeline":)" + other + "}"), "null");
  json::Value report = parse(run("load_report", R"({"id":1})"));
  EXPECT_EQ(json::to_text(*report.find("title")), R"("new")");
  EXPECT_EQ(json::to_text(*report.find("pipeline")->find("format")), R"("jpeg")");

  // A draft without files cannot be re-run.
  EXPECT_EQ(run("rerun_history", R"({"id":1})"), "error: Wpis nie ma plików źródłowych");
  // Entry 1 was made with the default empty list of paths, so it never had a job, and it can be
  // deleted at once.
  EXPECT_EQ(run("delete_history", R"({"id":1})"), "null");
  EXPECT_EQ(run("load_report", R"({"id":1})"), "error: Query returned no rows");
}

TEST_F(CommandsTest, ProcessImagesEventsAndOutputFolder) {
  std::string in = folder("in");
  testing::write_png(in + "/a.png");
  testing::write_png(in + "/b.png");
  // A blank output with no preferences: the first source's folder joined with "Velmora".
  std::string answer = run("process_images", pipeline_args({in + "/a.png", in + "/b.png"}, "  "));
  EXPECT_EQ(answer, "null");
  // The folder that was really used is remembered, not the blank text that was sent.
  EXPECT_EQ(run("load_value", R"({"key":"lastOutputDirectory"})"), "\"" + in + "/Velmora\"");
  struct stat st {};
  EXPECT_EQ(::stat((in + "/Velmora/a-velmora.png").c_str(), &st), 0);

  std::vector<std::string> names = event_names();
  // Two files give four image-result events between the start and the end of the job. The order is
  // part of the check: history-changed and the notification come only after the last result, and
  // positions 0, 5 and 6 below depend on it.
  std::vector<std::string> expected = {"job-started",         "image-result", "image-result",
                                       "image-result",        "image-result", "history-changed",
                                       "desktop-notification"};
  EXPECT_EQ(names, expected);
  // Reading the events does not use them up: event_names() has already gone through them, and they
  // are still here at the same positions.
  auto events = driver_.events();
  EXPECT_EQ(json::to_text(*events[0].find("payload")->find("paths")),
            "[\"" + in + "/a.png\",\"" + in + "/b.png\"]");
  // The payload of history-changed is the id of the job, as a bare number.
  EXPECT_EQ(json::to_text(*events[5].find("payload")), "1");
  // The driver inserts title, body and sound in that order; written as text, the members are
  // sorted by key.
  EXPECT_EQ(json::to_text(*events[6].find("payload")),
            R"({"body":"Image processing finished.","sound":null,"title":"Velmora"})");

  // process_images answers only when its job has ended, so the report can be read straight away
  // without waiting.
  json::Value report = parse(run("load_report", R"({"id":1})"));
  EXPECT_EQ(json::to_text(*report.find("status")), R"("completed")");

  // A re-run is a new job over the same files.
  EXPECT_EQ(run("rerun_history", R"({"id":1})"), "null");
  EXPECT_EQ(json::to_text(*parse(run("load_report", R"({"id":2})")).find("status")), R"("completed")");

  // outputMode "custom" without a folder refuses before anything starts.
  EXPECT_EQ(
      run("save_value", R"({"key":"preferences","value":{"outputMode":"custom","outputDirectory":""}})"),
      "null");
  // The preferences matter only because the output sent is blank. The refusal is the answer
  // itself, so there is no job to wait for.
  EXPECT_EQ(run("process_images", pipeline_args({in + "/a.png"}, "")),
            "error: Choose a default output folder");
}

TEST_F(CommandsTest, PauseHoldsTheJobASecondJobIsRefusedAndCancelEndsIt) {
  std::string in = folder("in");
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(in + "/p" + std::to_string(i) + ".png");
    testing::write_png(paths.back(), 400, 300);
  }
  // Sent without waiting for its answer, which comes only when the job ends. A plain call would
  // block here, and the test could never pause or cancel anything.
  std::int64_t job = driver_.send("process_images", parse(pipeline_args(paths, root_.path("out"))));
  // Before the job is active a control command would be refused with "Brak aktywnego zadania", so
  // the pause has to wait for this event.
  ASSERT_TRUE(driver_.wait_for_event("job-started"));
  EXPECT_EQ(run("control_job", R"({"action":"pause"})"), "null");
  // A paused job keeps its slot and cannot finish in the meantime, which makes the three refusals
  // below certain whatever the speed of the machine.
  EXPECT_EQ(run("process_images", pipeline_args(paths, root_.path("out2"))), "error: Zadanie już działa");
  EXPECT_EQ(run("clear_processing_history"), "error: Stop processing before clearing history");
  EXPECT_EQ(run("clear_application_data"), "error: Stop processing first");
  EXPECT_EQ(run("control_job", R"({"action":"resume"})"), "null");
  EXPECT_EQ(run("control_job", R"({"action":"pause"})"), "null");
  // The cancel reaches a job that is paused and must wake it: if it stayed held, the answer
  // awaited below would not come.
  EXPECT_EQ(run("control_job", R"({"action":"cancel"})"), "null");
  EXPECT_EQ(driver_.ok_text(driver_.answer(job)), "null") << "a cancelled job is no failure";
  json::Value report = parse(run("load_report", R"({"id":1})"));
  EXPECT_EQ(json::to_text(*report.find("status")), R"("cancelled")");
  EXPECT_EQ(run("control_job", R"({"action":"cancel"})"), "error: Brak aktywnego zadania")
      << "the slot is free";
  EXPECT_EQ(run("process_images", pipeline_args({paths[0]}, root_.path("out3"))), "null");
}

TEST_F(CommandsTest, ImportsNeverFollowLinksToFolders) {
  std::string in = folder("in");
  std::string sub = folder("in/sub");
  testing::write_png(sub + "/a.png");
  // The link leads from in/sub back to in. An import that followed it would go round through
  // in/sub/loop/sub/loop and meet a.png again and again.
  ASSERT_EQ(::symlink(in.c_str(), (sub + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink((sub + "/a.png").c_str(), (in + "/link.png").c_str()), 0);
  json::Value images = imported_images(run("import_images", R"({"paths":[")" + in + R"("]})"));
  ASSERT_TRUE(images.is_array());
  // The link to the file adds nothing either: a.png is listed once, under its real path.
  ASSERT_EQ(images.as_array().size(), 1u);
  EXPECT_EQ(json::to_text(*images.as_array()[0].find("path")), "\"" + sub + "/a.png\"");
  // For an imported folder the remembered input directory is the folder itself. For a file, as
  // with gone/x.png below, it is the parent, even when neither exists.
  EXPECT_EQ(run("load_value", R"({"key":"lastInputDirectory"})"), "\"" + in + "\"");

  const std::string none = R"({"images":[],"leftOut":[]})";
  // A path that does not exist is not reported as left out; both lists stay empty.
  EXPECT_EQ(run("import_images", R"({"paths":[")" + root_.path("gone/x.png") + R"("]})"), none);
  EXPECT_EQ(run("load_value", R"({"key":"lastInputDirectory"})"), "\"" + root_.path("gone") + "\"");
  EXPECT_EQ(run("import_images", R"({"paths":[]})"), none);
}

// The page names what an import leaves out: files named as images that no decoder takes, and names
// that no text names again.
TEST_F(CommandsTest, AnImportNamesTheFilesItLeavesOut) {
  std::string in = folder("in");
  testing::write_png(in + "/a.png");
  write_file(in + "/empty.jpg", "");
  // A lone byte E9 before a dot is not valid UTF-8, though Linux accepts it in a file name.
  write_file(in + "/caf\xe9.png", "");
  // Named directly, an empty file is left out with the same reason as when its folder is imported,
  // and its path is given next to its name.
  EXPECT_EQ(
      run("import_images", R"({"paths":[")" + in + "/empty.jpg" + R"("]})"),
      R"({"images":[],"leftOut":[{"name":"empty.jpg","path":")" + in + R"(/empty.jpg","why":"empty"}]})");
  json::Value answer = parse(run("import_images", R"({"paths":[")" + in + R"("]})"));
  ASSERT_EQ(answer.find("images")->as_array().size(), 1u);
  std::set<std::string> left_out;
  for (const auto& file : answer.find("leftOut")->as_array())
    left_out.insert(file.find("name")->as_string() + " " + file.find("why")->as_string());
  // The bad byte is shown as U+FFFD, the bytes EF BF BD, so the name can be displayed but no
  // longer leads to the file. A set is compared because the order of the folder's entries is not
  // fixed.
  EXPECT_EQ(left_out, (std::set<std::string>{"caf\xEF\xBF\xBD.png nameNotUtf8", "empty.jpg empty"}));
}

// The file rows of a report: path → {status, error or null}.
std::map<std::string, std::pair<std::string, std::string>> file_rows(const json::Value& report) {
  // An absent result, a result that is not an object and a result without an error all give
  // "null". An error is kept as JSON text, quotes included, and expected values have to carry
  // those quotes too.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (const auto& file : report.find("files")->as_array()) {
    const json::Value* result = file.find("result");
    const json::Value* error = result != nullptr && result->is_object() ? result->find("error") : nullptr;
    rows[file.find("original")->find("path")->as_string()] = {
        file.find("status")->as_string(), error != nullptr ? json::to_text(*error) : "null"};
  }
  return rows;
}

TEST_F(CommandsTest, AFifoNamedLikeAnImageBlocksNeitherImportsNorJobsNorStorage) {
  // Opening a FIFO for reading blocks until something opens it for writing. One that is named like
  // an image could therefore hold up whatever tries to decode it, and nothing here ever writes to
  // it.
  std::string in = folder("in");
  const std::string real = in + "/real.png";
  testing::write_png(real);
  TrapFifo fifo(in + "/drop.png");

  // The FIFO is offered twice, through its folder and by its own path, and must be missing from
  // the images both times.
  json::Value images =
      imported_images(run("import_images", R"({"paths":[")" + in + R"(",")" + fifo.path() + R"("]})"));
  ASSERT_TRUE(images.is_array());
  ASSERT_EQ(images.as_array().size(), 1u);
  EXPECT_EQ(images.as_array()[0].find("path")->as_string(), real);

  // A job naming the FIFO as a source: its file fails, the other is done, and storage answers
  // while the job is recorded and runs.
  const auto sent = steady_clock::now();
  std::int64_t job =
      driver_.send("process_images", parse(pipeline_args({fifo.path(), real}, root_.path("out"))));
  // Sent right behind the job without waiting for it. The clock started before both, so the one
  // second allowed covers recording the job as well as answering this call.
  const std::int64_t probe = driver_.send("load_value", parse(R"({"key":"k"})"));
  EXPECT_EQ(driver_.ok_text(driver_.answer(probe)), "null");
  EXPECT_LT(steady_clock::now() - sent, std::chrono::seconds(1)) << "storage was held";
  EXPECT_EQ(driver_.ok_text(driver_.answer(job)),
            "error: 1 image operations failed; details are in processing history");
  auto rows = file_rows(parse(run("load_report", R"({"id":1})")));
  // The raw string needs the delimiter x because its text contains a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(rows[fifo.path()],
            std::make_pair(std::string("error"), std::string(R"x("Permission denied (os error 13)")x")));
  EXPECT_EQ(rows[real].first, "done");

  // The FIFO as the watermark or the marker image: each file fails, the job ends.
  json::Value watermark = parse(pipeline_args({real}, root_.path("out2")));
  watermark.as_object().find("pipeline")->as_object().insert("watermarkPath", fifo.path());
  json::Value marker = parse(pipeline_args({real}, root_.path("out3")));
  marker.as_object().find("pipeline")->as_object().insert("aiMarker", true);
  marker.as_object().find("pipeline")->as_object().insert("aiMarkerPath", fifo.path());
  marker.as_object().find("pipeline")->as_object().insert("operationOrder", json::Array{json::Value("ai")});
  // The job above was number 1. A job whose files fail is still recorded and takes the next id, so
  // these two are 2 and 3.
  std::int64_t id = 2;
  for (const json::Value& args : {watermark, marker}) {
    EXPECT_EQ(driver_.ok_text(driver_.call("process_images", args)),
              "error: 1 image operations failed; details are in processing history");
    rows = file_rows(parse(run("load_report", R"({"id":)" + std::to_string(id++) + "}")));
    EXPECT_EQ(rows[real].first, "error");
    // Only a part of the text is compared here, unlike for the FIFO as a source, since the error
    // may say more about which image could not be read.
    EXPECT_NE(rows[real].second.find("Permission denied (os error 13)"), std::string::npos)
        << rows[real].second;
  }
  EXPECT_EQ(run("control_job", R"({"action":"cancel"})"), "error: Brak aktywnego zadania")
      << "the slot is free";
  // Checked last, so that it covers the import and all three jobs.
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

TEST_F(CommandsTest, AFifoInAWatchedFolderIsPassedOver) {
  std::string in = folder("in");
  const std::string real = in + "/real.png";
  testing::write_png(real);
  TrapFifo fifo(in + "/drop.png");
  // True asks for files that are already present to be processed; real.png was written before the
  // watch began and would otherwise start no job.
  ASSERT_NO_FATAL_FAILURE(watch(in, true));

  // Storage answers at every moment while the folder is scanned and its job recorded and run.
  steady_clock::duration slowest{};
  json::Value jobs;
  const auto until = steady_clock::now() + std::chrono::seconds(30);
  // Polls until the first job listed is no longer running, for at most 30 seconds. Each round also
  // times its own storage call, so the slowest answer is known however the loop ends.
  while (steady_clock::now() < until) {
    const auto asked = steady_clock::now();
    jobs = parse(run("load_watch_history", R"({"id":"w"})"));
    slowest = std::max(slowest, steady_clock::now() - asked);
    if (jobs.is_array() && !jobs.as_array().empty() &&
        jobs.as_array()[0].find("status")->as_string() != "running") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Exactly one job: the FIFO must neither start one of its own nor cause the folder to be
  // processed a second time.
  ASSERT_TRUE(jobs.is_array() && jobs.as_array().size() == 1u) << json::to_text(jobs);
  EXPECT_EQ(jobs.as_array()[0].find("status")->as_string(), "completed") << json::to_text(jobs);
  auto rows = file_rows(parse(run("load_report", R"({"id":1})")));
  // The FIFO is not even a row of the report. That differs from process_images, where a path named
  // by the caller is kept and marked as an error.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[real].first, "done");
  EXPECT_LT(slowest, std::chrono::seconds(1)) << "a storage call waited";
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

// A processed file's seen marker is stored with the end of its job: the driver ending right
// after the job, with the markers of many files to rewrite, still leaves it marked, so that it
// does not run again at the next start.
TEST_F(CommandsTest, AnEndRightAfterAnAutomaticJobKeepsItsFileSeen) {
  std::string in = folder("in");
  constexpr int kSeen = 40000;
  // These files exist before the watch starts, and process_existing is false, so they are marked
  // as seen without being processed. Their number makes the set of markers large; their content is
  // never needed, so they are empty.
  for (int i = 0; i < kSeen; ++i) write_file(in + "/seen-" + std::to_string(i) + ".png", "");
  ASSERT_NO_FATAL_FAILURE(watch(in, false));

  const std::string fresh = in + "/fresh.png";
  // Written after the watch began, so this is the one file that counts as new.
  testing::write_png(fresh);
  ASSERT_TRUE(driver_.wait_for_event("history-changed"));
  // Ends the driver as soon as the event is in, leaving it no idle time in which a late write of
  // the markers could go unnoticed.
  EXPECT_EQ(driver_.finish(), 0);

  // The database is opened only after the driver has exited, so it shows what was really stored
  // and nothing held in memory.
  auto db = storage::open_storage(data() + "/vantaloop.sqlite3", false);
  ASSERT_TRUE(db.has_value()) << db.error();
  // The key is "watchSeen-" followed by the id of the folder, which watch() sets to "w".
  auto markers = storage::load_seen_markers(**db, "watchSeen-w");
  ASSERT_TRUE(markers.has_value()) << markers.error();
  EXPECT_TRUE(markers->contains(fresh)) << "the processed file is not marked as seen";
  // 40000 old files and the new one make 40001: adding a marker must not lose the others.
  EXPECT_EQ(markers->size(), kSeen + 1u);
}

// An upgrade replaces the program file under the running program, or a removal deletes it.
TEST(CommandsReplacedProgramTest, JobsStillRunAfterTheProgramFileIsReplacedOrDeleted) {
  namespace fs = std::filesystem;
  for (const bool replace : {true, false}) {
    TempFolder root;
    const std::string program = root.path("velmora-commands");
    // The test works on a copy, since it replaces or deletes the program file and the other tests
    // still need the one that was built.
    fs::copy_file(kDriver, program);
    CommandsDriver driver(program, testing::test_environment(root.path()));
    // An answer proves that the driver is already running from the copied file. Without this wait
    // the file could be swapped before the process had started from it.
    ASSERT_EQ(driver.ok_text(driver.call("load_value", parse(R"({"key":"k"})"))), "null");
    if (replace) {
      const std::string next = root.path("velmora-commands.new");
      // The replacement is a script that only exits with 3. If a worker were started through the
      // old path, it would run this script and the job could not succeed.
      write_file(next, "#!/bin/sh\nexit 3\n");
      fs::permissions(next, fs::perms::owner_all);
      // A rename changes which file the name leads to and leaves the running program's own file
      // untouched. Writing into that file is not possible instead, as Linux refuses to modify a
      // program while it runs.
      fs::rename(next, program);  // as a package upgrade does
    } else {
      fs::remove(program);
    }
    ASSERT_EQ(::mkdir(root.path("in").c_str(), 0700), 0);
    testing::write_png(root.path("in/a.png"));
    json::Object args;
    json::Array paths;
    paths.emplace_back(root.path("in/a.png"));
    args.insert("paths", std::move(paths));
    args.insert("pipeline", testing::pipeline_value(root.path("out")));
    EXPECT_EQ(driver.ok_text(driver.call("process_images", args)), "null")
        << (replace ? "replaced" : "deleted");
    struct stat st {};
    // The answer alone would not show that a worker did the work, so the output file is looked for
    // too.
    EXPECT_EQ(::stat(root.path("out/a-velmora.png").c_str(), &st), 0) << (replace ? "replaced" : "deleted");
    EXPECT_EQ(driver.finish(), 0);
  }
}

TEST_F(CommandsTest, AFolderImportedAgainAfterARunTakesNoneOfTheRunsOutputs) {
  std::string in = folder("in");
  folder("in/sub");
  testing::write_png(in + "/a.png");
  testing::write_png(in + "/sub/b.png");
  // Imports the whole tree and returns its paths sorted, so the comparisons do not depend on the
  // order in which folders are read. An empty `output` is left out of the call, which leaves the
  // choice to the preferences and the default.
  auto imported = [&](const std::string& output) {
    json::Object args;
    args.insert("paths", json::Array{json::Value(in)});
    if (!output.empty()) args.insert("output", output);
    json::Value images = imported_images(run("import_images", json::to_text(json::Value(std::move(args)))));
    std::vector<std::string> paths;
    for (const auto& image : images.as_array()) paths.push_back(image.find("path")->as_string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> sources = {in + "/a.png", in + "/sub/b.png"};
  ASSERT_EQ(imported(""), sources);

  // The default: "Velmora" beside the first source, whichever folder of the tree that is (the
  // sources' own subfolders are kept below it).
  EXPECT_EQ(run("process_images", pipeline_args({in + "/a.png", in + "/sub/b.png"}, "")), "null");
  // With b.png as the only source the default folder is in/sub/Velmora, a second output folder
  // deeper in the tree than in/Velmora. Both have to be passed over by the imports that follow.
  EXPECT_EQ(run("process_images", pipeline_args({in + "/sub/b.png"}, "")), "null");
  EXPECT_EQ(imported(""), sources);
  EXPECT_EQ(imported(""), sources) << "a third import the same";

  // A folder the page chose inside the tree, and one the preferences choose.
  const std::string picked = in + "/sub/picked";
  EXPECT_EQ(run("process_images", pipeline_args({in + "/a.png"}, picked)), "null");
  // Capital letters sort before small ones, so Velmora comes ahead of a.png. With `picked` as the
  // output only that folder is passed over: its a-velmora.png is missing from this list, while the
  // files in the Velmora folders now count as images.
  std::vector<std::string> expected = {in + "/Velmora/a-velmora.png", in + "/Velmora/sub/b-velmora.png",
                                       in + "/a.png", in + "/sub/Velmora/b-velmora.png", in + "/sub/b.png"};
  EXPECT_EQ(imported(picked), expected) << "the outputs of earlier settings are only files";
  EXPECT_EQ(run("save_value", R"({"key":"preferences","value":{"outputMode":"custom","outputDirectory":")" +
                                  picked + R"("}})"),
            "null");
  // The same result without an output in the call: the custom folder saved in the preferences
  // takes its place.
  EXPECT_EQ(imported(""), expected);
  // A subfolder named in the preferences.
  EXPECT_EQ(run("save_value", R"({"key":"preferences","value":{"outputSubfolder":"small"}})"), "null");
  // The output now goes to the folder "small" beside a.png, which the last import must pass over.
  // `picked` is no longer an output folder under these preferences, so its file joins the expected
  // list.
  EXPECT_EQ(run("process_images", pipeline_args({in + "/a.png"}, "")), "null");
  expected.push_back(picked + "/a-velmora.png");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(imported(""), expected);
}

TEST_F(CommandsTest, PreviewsAndTheSampleFile) {
  std::string in = folder("in");
  testing::write_png(in + "/a.png", 48, 32);
  json::Value details = parse(run("inspect_image", R"({"path":")" + in + R"(/a.png","maxEdge":64})"));
  ASSERT_TRUE(details.is_object()) << json::to_text(details);
  // The size reported is that of the image itself, 48 wide, and is not raised to the maxEdge of
  // 64.
  EXPECT_EQ(json::to_text(*details.find("width")), "48");
  EXPECT_TRUE(details.find("preview")->as_string().starts_with("data:image/png;base64,"));

  std::string pipeline = json::to_text(testing::pipeline_value(""));
  std::string estimate =
      run("estimate_image", R"({"path":")" + in + R"(/a.png","pipeline":)" + pipeline + "}");
  // stoull throws on text such as "error: ...", so a refusal fails the test here too and is not
  // taken for a number.
  EXPECT_GT(std::stoull(estimate), 0u) << "a bare number: " << estimate;

  json::Value sample = parse(run("compare_sample_image", R"({"pipeline":)" + pipeline + "}"));
  ASSERT_TRUE(sample.is_object()) << json::to_text(sample);
  EXPECT_EQ(json::to_text(*sample.find("width")), "1536");
  EXPECT_EQ(json::to_text(*sample.find("height")), "1024");
  std::string cache = root_.path("cache/pl.halvertin.velmora");
  struct stat st {};
  EXPECT_EQ(::stat(cache.c_str(), &st), 0) << "the cache folder is made";
  // stat must fail: the sample is written to the cache folder only for the comparison.
  EXPECT_NE(::stat((cache + "/operation-preview-sample.png").c_str(), &st), 0) << "and the sample removed";

  // A format that is refused takes the path of failure, and that must leave no sample behind
  // either.
  std::string bad = json::to_text(testing::pipeline_value("", "bmp"));
  EXPECT_TRUE(run("compare_sample_image", R"({"pipeline":)" + bad + "}").starts_with("error: "));
  EXPECT_NE(::stat((cache + "/operation-preview-sample.png").c_str(), &st), 0);
}

TEST_F(CommandsTest, WatchFolderCommandsAnswerThroughTheDispatcher) {
  EXPECT_EQ(
      run("set_watch_folders", R"({"folders":"x"})"),
      "error: invalid args `folders` for command `set_watch_folders`: invalid type: string \"x\", expected a "
      "sequence");
  // Parentheses, not braces: this makes 13 copies of an empty object. None of them is a usable
  // folder, yet the answer is about their number, so the count is checked before the entries.
  json::Array many(13, json::Value(json::Object()));
  json::Object args;
  args.insert("folders", std::move(many));
  EXPECT_EQ(driver_.ok_text(driver_.call("set_watch_folders", args)), "error: Maximum 12 watch folders");
  // Both calls above were refused, so no folder is set; starting automation with nothing to watch
  // is still accepted.
  EXPECT_EQ(run("set_automation_running", R"({"enabled":true})"), "null");
}

TEST_F(CommandsTest, UpdateCommandsReachTheirBodies) {
  EXPECT_EQ(run("app_update_status"), R"({"available":false,"downloaded":false})");
  // The missing parameter is reported before the state of the update is looked at. With it given,
  // the same command goes on and finds that no update was selected.
  EXPECT_EQ(
      run("install_app_update"),
      "error: invalid args `onRestart` for command `install_app_update`: command install_app_update missing "
      "required key onRestart");
  EXPECT_EQ(run("install_app_update", R"({"onRestart":true})"), "error: No update selected");
  EXPECT_EQ(run("download_app_update"), "error: Check for an update first");
  // 513 characters; the cursor is refused by the command itself, not by the argument reader, as
  // the text shows.
  EXPECT_EQ(run("gateway_notifications", R"({"after":")" + std::string(513, 'c') + R"("})"),
            "error: Invalid notification cursor");
  // With an updater configured, the last call would not end in this refusal, so the rest applies
  // only to a build without one.
  if (parse(run("health")).find("updaterConfigured")->as_bool()) GTEST_SKIP() << "this build has an updater";
  EXPECT_EQ(run("check_app_updates"), "error: Updater signing key is not configured for this build");
}

TEST_F(CommandsTest, HealthResourcesDiagnosticsAndLogs) {
  // The raw line is compared because its members are not in sorted order, and parsing and writing
  // it again would sort them. The ids 1 and 2 are counted by the driver helper, so these two calls
  // have to stay the first of the test.
  EXPECT_EQ(driver_.answer_line(driver_.send("health", json::Object())),
            R"({"id":1,"ok":{"version":"0.1.2","os":"linux","arch":"x86_64","dataDirectoryWritable":true,)"
            R"("updaterConfigured":false}})");
  EXPECT_TRUE(driver_.answer_line(driver_.send("processing_resources", json::Object()))
                  .starts_with(R"({"id":2,"ok":{"arch":"x86_64","cpuLimitScope":)"));
  EXPECT_EQ(run("request_notification_permission"), R"("Granted")");

  std::string path = data() + "/diagnostics.json";
  EXPECT_EQ(run("export_diagnostics"), "\"" + path + "\"");
  std::string report = testing::read_file(path);
  // The report is indented by two spaces with its keys sorted, so "cache" opens it and
  // "schemaVersion" closes it, with no line break at the end.
  EXPECT_TRUE(report.starts_with("{\n  \"cache\": {\n    \"bytes\": ")) << report;
  EXPECT_TRUE(report.ends_with("\n  \"schemaVersion\": 1\n}")) << report;
  EXPECT_NE(report.find("\n  \"health\": {\n    \"arch\": \"x86_64\",\n    \"dataDirectoryWritable\": true,"),
            std::string::npos);

  std::string logs = data() + "/logs";
  write_file(logs + "/later.log", "tail of the newest log\n");
  // A time one hour ahead keeps this file the newest even if the driver writes to its own log in
  // the meantime.
  struct utimbuf future {
    ::time(nullptr) + 3600, ::time(nullptr) + 3600
  };
  ::utime((logs + "/later.log").c_str(), &future);
  EXPECT_EQ(run("read_application_logs"), R"("tail of the newest log\n")");

  // The kind decides and the path is ignored: /nowhere does not exist, yet the logs folder is
  // opened. Without a kind the path counts, and a file is refused because it is not a folder.
  EXPECT_EQ(run("open_local_folder", R"({"path":"/nowhere","kind":"logs"})"), "null");
  EXPECT_EQ(run("open_local_folder", R"({"path":")" + logs + R"(/later.log"})"),
            "error: Folder does not exist");
  EXPECT_EQ(run("open_app_link", R"({"kind":"terms"})"), "null");
  auto events = driver_.events();
  // Three open commands but two events: the refused one must not reach the desktop.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::to_text(events[0]), R"({"event":"desktop-open","payload":")" + logs + R"("})");
  EXPECT_EQ(json::to_text(*events[1].find("payload")), R"("https://halvertin.pl/apps/velmora/terms")");
  EXPECT_EQ(driver_.finish(), 0);
}

}  // namespace
}  // namespace velmora::app
