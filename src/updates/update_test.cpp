// The update check, download and installation against the loopback HTTPS server, with keys made
// by the tests and an in-memory settings store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "src/storage/settings.h"
#include "src/storage/storage.h"
#include "src/updates/installer.h"
#include "src/updates/startup_update.h"
#include "src/updates/test_support.h"
#include "src/updates/update_check.h"
#include "src/updates/update_install.h"
#include "testing/temp_folder.h"

namespace velmora::updates {
namespace {

using testing::bytes_of;
using testing::Route;
using testing::TestKey;
using testing::TestServer;

// Settings in memory, with keys whose reads or writes fail.
struct FakeSettings {
  // Holding text lets a test plant any JSON and compare what was written literally.
  std::map<std::string, std::string, std::less<>> values;  // compact JSON text
  std::set<std::string, std::less<>> failing_get, failing_put;

  // Both hooks capture `this`, so the FakeSettings must outlive each store made from it. They look
  // the failing sets up on every call, so a test can switch a failure on or off after the store
  // has been handed out.
  SettingsStore store() {
    SettingsStore s;
    s.get = [this](std::string_view key) -> std::expected<std::optional<json::Value>, std::string> {
      if (failing_get.contains(key)) return std::unexpected("database is locked");
      auto it = values.find(key);
      // An absent key gives an empty optional, while a stored null goes on to the parser and comes
      // back as a JSON value. The start-up cases depend on that difference.
      if (it == values.end()) return std::nullopt;
      VELMORA_TRY(auto v, json::parse_value(it->second));
      return v;
    };
    s.put = [this](std::string_view key, const json::Value& value) -> std::expected<void, std::string> {
      if (failing_put.contains(key)) return std::unexpected("attempt to write a readonly database");
      // Serialised at once, so tests see the compact form, in which a text keeps its quotes:
      // "0.2.0" is stored with them.
      values[std::string(key)] = json::to_text(value);
      return {};
    };
    return s;
  }
  std::string text(const std::string& key) const {
    auto it = values.find(key);
    // The angle brackets keep the marker apart from any JSON text, a stored null included.
    return it == values.end() ? "<absent>" : it->second;
  }
};

// Keeps name and payload of each event in order of arrival. Tests clear the list between cases to
// look at one operation alone.
struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::function<void(std::string_view)> on_event;  // runs on each event, outside the record lock

  EventSink sink() {
    return [this](std::string_view name, std::string_view payload) {
      {
        std::lock_guard lock(mutex);
        // Builds strings from the two views, which are not relied on after the call.
        events.emplace_back(name, payload);
      }
      // The hook may start a further update operation, and an event from that would take the mutex
      // again, so the lock above is released first.
      if (on_event) on_event(name);
    };
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
};

// The endpoint's placeholders filled in: target linux, architecture x86_64, current version 0.1.2.
// Tests using these paths therefore expect the updater to report that platform and the default
// running version.
const std::string kStablePath = "/v1/apps/velmora/updates/stable/linux/x86_64/0.1.2";
const std::string kBetaPath = "/v1/apps/velmora/updates/beta/linux/x86_64/0.1.2";

// Gives each test a complete UpdateContext whose network is the loopback server, whose settings
// and events live in memory, and whose installer and restart hooks just record their calls. Most
// tests script the server with offer(), run check, download and install as needed, and then
// compare the status text, the stored settings and the recorded events.
class UpdatesTest : public ::testing::Test {
 protected:
  static TestKey& key() {
    // Made once for the whole program, so the configured key and the signatures of all tests
    // belong together.
    static TestKey k = TestKey::generate();
    return k;
  }
  TestServer& server() { return TestServer::shared(); }

  void SetUp() override {
    // The server outlives the single test, so routes and requests of the test before are forgotten
    // first.
    server().reset();
    // The endpoints can stay empty because check_for_update replaces them with the channel's
    // endpoint.
    app.updater = UpdaterSection{{}, key().public_file_base64};
    // The added slash makes every check that uses this origin go through the trimming in
    // channel_endpoint. Without that the request would miss the scripted path.
    app.gateway_origin = server().origin() + "/";
    app.ca_file = server().ca_file();
    app.settings = settings.store();
    app.events = events.sink();
    // This folder does not exist yet, and the first download has to create it.
    app.package_base = folder.path("cache");
    app.install = [this](PackageFile package,
                         const UpdateRelease& release) -> std::expected<void, std::string> {
      // The package is a by-value parameter and takes its file with it when the hook returns, so
      // the bytes are read here for later comparison.
      std::ifstream in(package.path(), std::ios::binary);
      installed.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      installed_versions.push_back(release.version);
      // Answered after recording, so a refused start still counts in `installed`.
      if (install_error) return std::unexpected(*install_error);
      return {};
    };
    app.restart = [this] { ++restarts; };
    // 2025-06-01 12:00:00.750 UTC
    app.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1748779200750)); };
  }

  // A signature over `package` whose trusted comment names the file it is published as.
  static std::string sign_as(const std::string& package, const std::string& file, bool prehashed = true) {
    // The trusted comment is covered by the signature, which is why the file name in it can say
    // which version the bytes were signed for.
    return key().sign(bytes_of(package), prehashed, "timestamp:1700000000\tfile:" + file);
  }
  // This is the name the download demands: for 0.2.0 it is velmora-0.2.0-installer.
  static std::string sign_for(const std::string& package, const std::string& version) {
    return sign_as(package, "velmora-" + version + "-installer");
  }

  // The packages' private folders still on disk.
  std::vector<std::string> package_folders() const {
    std::vector<std::string> names;
    // Before the first download there is no folder, and the iterator would throw on a missing one.
    if (!std::filesystem::exists(app.package_base)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(app.package_base))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Offers `version` on `path` with its package at /pkg/<version>.
  void offer(const std::string& version, const std::string& package, const std::string& path = kStablePath,
             const std::string& extra = R"("notes":"Fixes","pub_date":"2025-03-01T09:05:00Z",)") {
    std::string url = server().origin() + "/pkg/" + version;
    // `extra` is pasted between two members, so it must end with a comma or be empty. The windows
    // entry comes first and points elsewhere, so an updater that merely took the first platform
    // would fail the tests.
    server().set_route(
        path, {.chunks = {"{\"version\":\"" + version + "\"," + extra +
                          R"("platforms":{"windows-x86_64":{"url":"https://elsewhere/x","signature":"x"},)"
                          R"("linux-x86_64":{"url":")" +
                          url + R"(","signature":")" + sign_for(package, version) + "\"}}}"}});
    // The signature above covers these same bytes. Tests that want a bad transfer replace this
    // route after calling offer().
    server().set_route("/pkg/" + version, {.chunks = {package}});
  }

  size_t requests_to(const std::string& target) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : server().requests()) n += r.target == target;
    return n;
  }

  // Dereferences the result unchecked, so it suits tests whose lock works. The broken-lock test
  // asks app_update_status itself and reads the error.
  std::string status_text() { return json::to_text(*app_update_status(updates)); }
  // Folds success and failure into one string, so a table row needs a single expected answer for
  // both.
  std::string check_text() {
    auto status = check_for_update(app, updates);
    return status ? json::to_text(check_form(*status)) : "error: " + status.error();
  }

  // Members are destroyed in reverse order, so a package still held by `updates` goes before the
  // folder it lies in.
  velmora::testing::TempFolder folder;
  FakeSettings settings;
  RecordedEvents events;
  UpdateContext app;
  Updates updates;
  std::vector<std::string> installed;
  std::vector<std::string> installed_versions;
  std::optional<std::string> install_error;
  int restarts = 0;
};

// Walks from an offered and downloaded release to a 204 answer. The download in between matters:
// it shows that finding nothing clears the package as well as the release.
TEST_F(UpdatesTest, NoUpdateAnswersNotAvailableAndClearsTheSelection) {
  offer("0.2.0", "package");
  ASSERT_EQ(
      check_text(),
      R"({"available":true,"date":"2025-03-01 9:05:00.0 +00:00:00","notes":"Fixes","version":"0.2.0"})");
  ASSERT_TRUE(download_update(app, updates));
  server().set_route(kStablePath, {.status = 204, .reason = "No Content", .framing = "close"});

  EXPECT_EQ(check_text(), R"({"available":false})");
  EXPECT_EQ(status_text(), R"({"available":false,"downloaded":false})");
  // Whole seconds of 12:00:00.750, in milliseconds.
  EXPECT_EQ(settings.text("lastUpdateCheck"), "1748779200000");
  auto requests = server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, kStablePath);
  // The headers are read from the last request, which is the second check and not the package
  // download before it.
  EXPECT_EQ(requests.back().header("Accept"), "application/json");
  EXPECT_EQ(requests.back().header("User-Agent"), "velmora-updater/0.1.2");
  // A plain check emits no event of its own. The announcement belongs to the start-up task.
  EXPECT_TRUE(events.payloads("update-available").empty());
}

// Reads the status before and after the check, then covers the shapes a release description may
// take: package address at the top level instead of under "platforms", and notes and date missing
// or null. The same version and 0.1.2-rc.1, which precedes 0.1.2, count as no update.
TEST_F(UpdatesTest, OfferedReleaseIsSelected) {
  EXPECT_EQ(status_text(), R"({"available":false,"downloaded":false})");
  offer("0.2.0", "package");
  EXPECT_EQ(
      check_text(),
      R"({"available":true,"date":"2025-03-01 9:05:00.0 +00:00:00","notes":"Fixes","version":"0.2.0"})");
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":"Fixes","version":"0.2.0"})");
  EXPECT_EQ(settings.text("lastUpdateCheck"), "1748779200000");

  // Dates keep the offset they were published with, so 11:05 at +02:00 is not turned into 9:05
  // UTC.
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
  } cases[] = {
      {"top-level package, no notes or date",
       R"({"version":"0.3.0","url":"https://127.0.0.1/p","signature":"s"})",
       R"({"available":true,"date":null,"notes":null,"version":"0.3.0"})"},
      {"null notes and date, offset kept",
       R"({"version":"1.0.0-beta.2","notes":null,"pub_date":"2025-03-01T11:05:00.5+02:00","url":"https://127.0.0.1/p","signature":"s"})",
       R"({"available":true,"date":"2025-03-01 11:05:00.5 +02:00:00","notes":null,"version":"1.0.0-beta.2"})"},
      {"same version", R"({"version":"0.1.2","url":"https://127.0.0.1/p","signature":"s"})",
       R"({"available":false})"},
      {"older version", R"({"version":"0.1.2-rc.1","url":"https://127.0.0.1/p","signature":"s"})",
       R"({"available":false})"},
  };
  for (const auto& c : cases) {
    server().set_route(kStablePath, {.chunks = {c.body}});
    EXPECT_EQ(check_text(), c.answer) << c.what;
  }
}

// Pairs stored preferences with the one path that should be asked. A value of the wrong type falls
// back to stable, but a text must match a channel name exactly, including its case.
TEST_F(UpdatesTest, ChannelComesFromThePreferences) {
  struct Case {
    const char* preferences;  // nullptr: no preferences stored
    std::string answer;
    std::string path;  // empty: no request
  } cases[] = {
      {nullptr, R"({"available":false})", kStablePath},
      {R"({"updateChannel":null})", R"({"available":false})", kStablePath},
      {R"({"updateChannel":5})", R"({"available":false})", kStablePath},
      {R"({"updateChannel":true})", R"({"available":false})", kStablePath},
      {R"(["beta"])", R"({"available":false})", kStablePath},
      {R"({"updateChannel":"stable"})", R"({"available":false})", kStablePath},
      {R"({"updateChannel":"beta"})", R"({"available":false})", kBetaPath},
      {R"({"updateChannel":"Beta"})", "error: Invalid update channel", ""},
      {R"({"updateChannel":""})", "error: Invalid update channel", ""},
  };
  for (const auto& c : cases) {
    // Clears the recorded requests, so the count below belongs to this row alone. The routes go
    // too and are set again.
    server().reset();
    server().set_route(kStablePath, {.status = 204, .framing = "close"});
    server().set_route(kBetaPath, {.status = 204, .framing = "close"});
    settings.values.erase("preferences");
    if (c.preferences) settings.values["preferences"] = c.preferences;
    EXPECT_EQ(check_text(), c.answer) << (c.preferences ? c.preferences : "none");
    auto requests = server().requests();
    if (c.path.empty()) {
      // A refused channel must end the check before anything is sent, not just produce the right
      // message.
      EXPECT_TRUE(requests.empty());
    } else {
      // Exactly one request also shows that the other channel is not asked as a fallback.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, c.path);
    }
  }
  // An unreadable preferences document counts as empty.
  server().reset();
  server().set_route(kStablePath, {.status = 204, .framing = "close"});
  // Only the read of the preferences fails here. The check must go on with the stable channel and
  // still write its time.
  settings.failing_get.insert("preferences");
  EXPECT_EQ(check_text(), R"({"available":false})");
  // Both trailing slashes go, while the path "/base" inside the origin stays.
  EXPECT_EQ(channel_endpoint("https://gw.example/base//", "beta"),
            "https://gw.example/base/v1/apps/velmora/updates/beta/{{target}}/{{arch}}/{{current_version}}");
}

// Starts from a selected and downloaded release, then makes checks fail in many ways. After each
// failure the status text and the stored check time must be what they were, because
// check_for_update touches Updates and the settings only after a complete answer has been
// accepted.
TEST_F(UpdatesTest, FailedChecksChangeNothing) {
  offer("0.2.0", "package");
  ASSERT_TRUE(check_for_update(app, updates));
  ASSERT_TRUE(download_update(app, updates));
  // The test clock stands still, so a repeated write would store the same time and go unnoticed.
  // The marker 1 makes any write visible.
  settings.values["lastUpdateCheck"] = "1";
  const std::string before = status_text();
  ASSERT_EQ(before, R"({"available":true,"downloaded":true,"notes":"Fixes","version":"0.2.0"})");

  // The server's own port under the http scheme, so the refusal cannot come from an unreachable
  // address.
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server().port()) + "/pkg";
  struct Case {
    const char* what;
    Route route;
    std::string error;
  } cases[] = {
      {"server error",
       {.status = 500, .reason = "Oops"},
       "Update check failed with status: 500 Internal Server Error"},
      {"redirect to plain http", {.status = 302, .headers = {{"Location", http_url}}}, ""},
      {"not JSON", {.chunks = {"<html>"}}, "Invalid update response: "},
      {"no version", {.chunks = {R"({"url":"https://x/p","signature":"s"})"}}, "Invalid update response: "},
      {"bad version",
       {.chunks = {R"({"version":"v2","url":"https://x/p","signature":"s"})"}},
       "Invalid update response: Invalid version: v2"},
      {"bad date",
       {.chunks = {R"({"version":"0.3.0","pub_date":"yesterday","url":"https://x/p","signature":"s"})"}},
       "Invalid update response: Invalid release date: yesterday"},
      {"no package for this platform",
       {.chunks =
            {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://x/p","signature":"s"}}})"}},
       "The update offers no package for linux-x86_64"},
      {"package over plain http",
       {.chunks = {R"({"version":"0.3.0","url":")" + http_url + R"(","signature":"s"})"}},
       "Update download refused: the package address must use HTTPS: " + http_url},
      {"body cut short",
       {.chunks = {R"({"version":)", R"("0.3.0"})"}, .truncate = true},
       "Update check failed: "},
  };
  for (const auto& c : cases) {
    server().set_route(kStablePath, c.route);
    auto result = check_for_update(app, updates);
    ASSERT_FALSE(result) << c.what;
    // Compared as a prefix, since some messages end in library text. The redirect row has an empty
    // prefix, which matches any message, so that row asks just for a failure.
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
    EXPECT_EQ(status_text(), before) << c.what;
    EXPECT_EQ(settings.text("lastUpdateCheck"), "1") << c.what;
  }

  // The copies below share the fixture's settings and events through the captured hooks, so a
  // write made through any of them would show in the final comparison.
  UpdateContext unreachable = app;
  unreachable.gateway_origin = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  EXPECT_TRUE(check_for_update(unreachable, updates).error().starts_with("Update check failed: "));
  // This refusal depends on the scheme alone, and it is the endpoint that is refused here, not the
  // package address as in the table.
  UpdateContext plain = app;
  plain.gateway_origin = "http://127.0.0.1:" + std::to_string(server().port());
  EXPECT_TRUE(check_for_update(plain, updates).error().starts_with("The update endpoint must use HTTPS"));
  // With the path appended this becomes "gateway/v1/apps/...", which has no scheme, so the
  // parser's message comes back.
  UpdateContext unparsable = app;
  unparsable.gateway_origin = "gateway";
  EXPECT_EQ(check_for_update(unparsable, updates).error(), "relative URL without a base");
  UpdateContext bad_key = app;
  // The key is read when the updater is made, so a bad one already fails the check and not just a
  // later download.
  bad_key.updater->pubkey = "not a key";
  EXPECT_EQ(check_for_update(bad_key, updates).error(), "Invalid updater public key");
  UpdateContext no_updater = app;
  no_updater.updater.reset();
  EXPECT_EQ(check_for_update(no_updater, updates).error(),
            "Updater signing key is not configured for this build");
  EXPECT_EQ(status_text(), before);
  EXPECT_EQ(settings.text("lastUpdateCheck"), "1");
}

// Fixes the order inside check_for_update: the selection is stored first, then the clock is read,
// then the time is written. Both later failures reach the caller as errors although the release is
// already selected.
TEST_F(UpdatesTest, StorageAndClockFailuresComeAfterTheSelection) {
  offer("0.2.0", "package");
  settings.failing_put.insert("lastUpdateCheck");
  EXPECT_EQ(check_text(), "error: attempt to write a readonly database");
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":"Fixes","version":"0.2.0"})");

  settings.failing_put.clear();
  UpdateContext early = app;
  // Five seconds before the epoch gives a negative count, which is refused rather than stored as a
  // negative time.
  early.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); };
  auto result = check_for_update(early, updates);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "system clock is set before 1970-01-01");
  // The clock error returns before the write, and the first attempt failed, so the key was never
  // stored.
  EXPECT_EQ(settings.text("lastUpdateCheck"), "<absent>");
}

// Without a selection there is no address to fetch, so the error must come before any request.
TEST_F(UpdatesTest, DownloadNeedsACheckFirst) {
  offer("0.2.0", "package");
  EXPECT_EQ(download_update(app, updates).error(), "Check for an update first");
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(UpdatesTest, DownloadStreamsWithProgressAndVerifies) {
  // 40000 + 30000 + 3 gives the 70003 bytes seen in the last progress event. The different letters
  // would show pieces stored in the wrong order.
  const std::string package = std::string(40000, 'a') + std::string(30000, 'b') + "end";
  offer("0.2.0", package);
  ASSERT_TRUE(check_for_update(app, updates));

  // Chunked, without Content-Length.
  server().set_route("/pkg/0.2.0", {.chunks = {package.substr(0, 40000), package.substr(40000, 30000),
                                               package.substr(70000)},
                                    .framing = "chunked",
                                    .delay_chunk_ms = 20});
  ASSERT_TRUE(download_update(app, updates));
  auto progress = events.payloads("update-progress");
  // At least three, not exactly three: the client may deliver one sent piece in several parts.
  ASSERT_GE(progress.size(), 3u);
  uint64_t previous = 0;
  for (const auto& p : progress) {
    auto v = json::parse_value(p);
    ASSERT_TRUE(v && v->is_object()) << p;
    // A chunked answer declares no length, so the total stays null to the end.
    EXPECT_TRUE(v->find("total")->is_null()) << p;
    uint64_t downloaded = v->find("downloaded")->as_u64();
    // Strictly growing, so no event may repeat a count or report an empty piece.
    EXPECT_GT(downloaded, previous) << p;
    previous = downloaded;
  }
  EXPECT_EQ(progress.back(), R"({"downloaded":70003,"total":null})");
  EXPECT_EQ(events.payloads("update-downloaded"), std::vector<std::string>{R"({"version":"0.2.0"})"});
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":true,"notes":"Fixes","version":"0.2.0"})");
  auto requests = server().requests();
  EXPECT_EQ(requests.back().target, "/pkg/0.2.0");
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");

  // With a Content-Length, every event carries it; the stored package is exactly the bytes.
  events.events.clear();
  server().set_route("/pkg/0.2.0", {.chunks = {package}});
  ASSERT_TRUE(download_update(app, updates));
  for (const auto& p : events.payloads("update-progress"))
    EXPECT_NE(p.find(R"("total":70003)"), std::string::npos);
  // The installer hook reads the stored file, which makes the comparison below one of whole
  // contents and not just of length. The second download replaced the package of the first.
  ASSERT_TRUE(install_app_update(app, updates, false));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], package);
}

// Each row breaks the transfer or the contents at another stage. All must leave the release
// selected, no package stored, no "update-downloaded" event and no folder on disk.
TEST_F(UpdatesTest, DownloadFailuresStoreNothing) {
  const std::string package = "signed installer";
  offer("0.2.0", package);
  ASSERT_TRUE(check_for_update(app, updates));
  TestKey foreign = TestKey::generate();
  std::string tampered = package;
  // One byte changes and the length stays, so only the signature check can notice.
  tampered[0] = 'S';

  struct Case {
    const char* what;
    Route route;
    std::string error;
    // False where the answer is refused by its status, before any piece of the body counts. The
    // tampered and shortened rows do receive data, so progress is reported before they fail.
    bool progress;
  } cases[] = {
      {"404",
       {.status = 404, .reason = "Nope", .chunks = {"missing"}},
       "Download request failed with status: 404 Not Found",
       false},
      {"status without a phrase",
       {.status = 499, .chunks = {package}},
       "Download request failed with status: 499 <unknown status code>",
       false},
      {"tampered bytes",
       {.chunks = {tampered}},
       "Update signature does not match the downloaded package",
       true},
      {"cut short",
       {.chunks = {"signed ", "installer"}, .truncate = true},
       "Download failed while receiving the package: ",
       true},
  };
  for (const auto& c : cases) {
    events.events.clear();
    server().set_route("/pkg/0.2.0", c.route);
    auto result = download_update(app, updates);
    ASSERT_FALSE(result) << c.what;
    // The 404 row sends the phrase "Nope" and expects "Not Found": the text comes from the status
    // code, not from the server.
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
    EXPECT_EQ(!events.payloads("update-progress").empty(), c.progress) << c.what;
    EXPECT_TRUE(events.payloads("update-downloaded").empty()) << c.what;
    EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":"Fixes","version":"0.2.0"})");
    EXPECT_EQ(package_folders(), std::vector<std::string>{}) << c.what << ": the partial file stays";
  }

  // Signed by a key other than the configured one.
  server().set_route(kStablePath,
                     {.chunks = {R"({"version":"0.2.0","url":")" + server().origin() +
                                 R"(/pkg/0.2.0","signature":")" + foreign.sign(bytes_of(package)) + "\"}"}});
  server().set_route("/pkg/0.2.0", {.chunks = {package}});
  ASSERT_TRUE(check_for_update(app, updates));
  // The bytes are intact here and the signature is well formed, but it carries the id of a key
  // that is not the configured one.
  auto foreign_result = download_update(app, updates);
  ASSERT_FALSE(foreign_result);
  EXPECT_TRUE(foreign_result.error().starts_with("Update signature was made with another key"));
  // A failed download leaves nothing that could be installed, although the release itself is still
  // selected.
  EXPECT_EQ(install_app_update(app, updates, false).error(), "Download the signed update first");
}

// The gateway offers a newer version with a package that was signed for another one (an old
// release, say): the package's signed name must be the offered version's.
TEST_F(UpdatesTest, APackageSignedForAnotherVersionIsRefused) {
  // In every row the signature is valid for these bytes. What differs is the signed comment, so a
  // refusal can only come from the comparison of names, which wants the whole name and not a part
  // of it.
  const std::string package = "installer of 0.1.0";
  struct Case {
    const char* what;
    std::string signature;
    std::string error;  // empty: stored
  } cases[] = {
      {"signed for an old release", sign_as(package, "velmora-0.1.0-installer"),
       "Update refused: the package is signed as velmora-0.1.0-installer, not as velmora-9.9.9-installer"},
      {"name merely containing the version", sign_as(package, "velmora-9.9.9-installer.old"),
       "Update refused: the package is signed as velmora-9.9.9-installer.old, not as "
       "velmora-9.9.9-installer"},
      {"no file named", key().sign(bytes_of(package), true, "timestamp:1700000000"),
       "Update refused: the package is signed as no file, not as velmora-9.9.9-installer"},
      {"signed for this version", sign_as(package, "velmora-9.9.9-installer"), ""},
      {"signed for this version, whole-file form", sign_as(package, "velmora-9.9.9-installer", false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Offered as 9.9.9 throughout, which is newer than 0.1.2, so the check itself accepts each
    // row.
    server().set_route(kStablePath, {.chunks = {R"({"version":"9.9.9","url":")" + server().origin() +
                                                R"(/pkg/old","signature":")" + c.signature + "\"}"}});
    server().set_route("/pkg/old", {.chunks = {package}});
    ASSERT_TRUE(check_for_update(app, updates));
    auto downloaded = download_update(app, updates);
    if (c.error.empty()) {
      EXPECT_TRUE(downloaded) << downloaded.error();
      // Still one folder on the last row: its check dropped the package stored by the row before,
      // together with that folder.
      EXPECT_EQ(package_folders().size(), 1u);
    } else {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error(), c.error);
      EXPECT_EQ(install_app_update(app, updates, false).error(), "Download the signed update first");
      EXPECT_EQ(package_folders(), std::vector<std::string>{});
    }
  }
  // The refused rows did call install_app_update, which must stop before the installer hook.
  EXPECT_TRUE(installed.empty());
}

// Whatever put it there, a package of a version that is not newer than the running one is dropped
// unstarted.
TEST_F(UpdatesTest, AVersionNotNewerThanTheRunningOneIsNeverInstalled) {
  // An older release, the running version itself, and a pre-release of it, which ranks below
  // 0.1.2.
  for (const char* version : {"0.1.0", "0.1.2", "0.1.2-rc.1"}) {
    SCOPED_TRACE(version);
    auto package = PackageFile::create(app.package_base);
    ASSERT_TRUE(package) << package.error();
    ASSERT_TRUE(package->append("old installer"));
    ASSERT_TRUE(package->finish());
    // Set directly, because a check answers such versions with no update and would never select
    // them. This leaves the comparison in install_app_update as the one that has to refuse.
    updates.release = UpdateRelease{.version = version, .runningVersion = "0.1.2"};
    updates.package = std::move(*package);
    EXPECT_EQ(
        install_app_update(app, updates, false).error(),
        "Update refused: version " + std::string(version) + " is not newer than the running version 0.1.2");
    // The package was taken out before the comparison, so the refusal destroys it and removes its
    // folder.
    EXPECT_FALSE(updates.package);
    EXPECT_EQ(package_folders(), std::vector<std::string>{});
  }
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(restarts, 0);
}

// A package larger than its limit ends as soon as it shows; the bytes read stay within the limit
// (they go to the private file, which goes too). A stalled transfer ends after the low-speed time
// while a slow one that keeps moving goes on.
TEST_F(UpdatesTest, OversizedAndStalledTransfersEnd) {
  // 64 << 10 is 65536 and 4 << 10 is 4096, the numbers that appear in the expected messages. The
  // low-speed rule ends a transfer that stays under 1024 bytes a second for one second.
  app.limits.package_bytes = 64 << 10;
  app.limits.description_bytes = 4 << 10;
  app.limits.low_speed_bytes = 1024;
  app.limits.low_speed_time = std::chrono::seconds(1);
  const std::string big(100 << 10, 'x');
  // 25 pieces of 4096 make the same 102400 bytes as `big`. Sixteen fill the limit exactly, so the
  // seventeenth is the first to be refused.
  const std::vector<std::string> pieces(25, std::string(4 << 10, 'x'));
  const std::string slow_package(8 << 10, 's');
  // Four pieces of 2048, one every 400 ms, come to about 5000 bytes a second, well above the
  // low-speed bound. The stalled row instead sends one byte and then pauses for four seconds.
  const std::vector<std::string> slow_pieces(4, std::string(2 << 10, 's'));
  const std::string too_slow = "Download failed while receiving the package: Operation too slow.";

  struct Case {
    const char* what;
    std::string package;  // what the description's signature covers
    Route route;
    // The row with 1000 expects that number in its message: a size stated by the release that is
    // below the general limit becomes the limit.
    std::string size;   // the description's "size", when not empty
    std::string error;  // empty: stored
  } cases[] = {
      {"declared too long",
       big,
       {.chunks = {big}},
       "",
       "Update download refused: the package is larger than 65536 bytes"},
      {"chunked past the limit",
       big,
       {.chunks = pieces, .framing = "chunked"},
       "",
       "Update download refused: the package is larger than 65536 bytes"},
      {"longer than the release states",
       slow_package,
       {.chunks = {slow_package}},
       "1000",
       "Update download refused: the package is larger than 1000 bytes"},
      {"stalled",
       slow_package,
       {.chunks = {"s", slow_package.substr(1)}, .framing = "chunked", .delay_chunk_ms = 4000},
       "",
       too_slow},
      {"slow but moving",
       slow_package,
       {.chunks = slow_pieces, .framing = "chunked", .delay_chunk_ms = 400},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Begins with a comma because it is appended after the signature, the last member otherwise.
    const std::string size = c.size.empty() ? "" : R"(,"size":)" + c.size;
    server().set_route(kStablePath, {.chunks = {R"({"version":"0.2.0","url":")" + server().origin() +
                                                R"(/pkg/0.2.0","signature":")" +
                                                sign_for(c.package, "0.2.0") + "\"" + size + "}"}});
    server().set_route("/pkg/0.2.0", c.route);
    ASSERT_TRUE(check_for_update(app, updates));
    events.events.clear();
    auto downloaded = download_update(app, updates);
    if (c.error.empty()) {
      EXPECT_TRUE(downloaded) << downloaded.error();
      continue;
    }
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().starts_with(c.error)) << downloaded.error();
    auto progress = events.payloads("update-progress");
    // A length refused at the head produces no progress at all, so there may be nothing to
    // compare.
    if (!progress.empty()) {
      EXPECT_LE(json::parse_value(progress.back())->find("downloaded")->as_u64(), app.limits.package_bytes);
    }
    EXPECT_EQ(package_folders(), std::vector<std::string>{});
  }

  // The release description is bounded the same way.
  const std::string long_description = R"({"version":"0.2.0","notes":")" + std::string(8 << 10, 'n') + "\"}";
  // The first chunk of 3000 bytes is still within 4096, so the second one has to be caught while
  // it arrives. The notes alone are 8192 bytes long.
  struct DescriptionCase {
    const char* what;
    Route route;
    std::string error;
  } descriptions[] = {
      {"declared too long",
       {.chunks = {long_description}},
       "Invalid update response: larger than 4096 bytes"},
      {"chunked past the limit",
       {.chunks = {long_description.substr(0, 3000), long_description.substr(3000)}, .framing = "chunked"},
       "Invalid update response: larger than 4096 bytes"},
      {"stalled before its head",
       {.chunks = {"{}"}, .delay_head_ms = 4000},
       "Update check failed: Operation too slow."},
  };
  for (const auto& c : descriptions) {
    SCOPED_TRACE(c.what);
    server().set_route(kStablePath, c.route);
    auto checked = check_for_update(app, updates);
    // These rows fail in the check itself, since the description is read there and not during the
    // download.
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
  }
}

TEST_F(UpdatesTest, PlainHttpPackageAddressIsRefusedWithoutARequest) {
  offer("0.2.0", "package");
  ASSERT_TRUE(check_for_update(app, updates));
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server().port()) + "/pkg/0.2.0";
  {
    // Changed in place under the lock, because a check would already have refused this address.
    // The download has to test it again by itself.
    std::lock_guard lock(updates.lock.mutex);
    updates.release->downloadUrl = http_url;
  }
  // Forgets the request of the check, so the list must stay empty if the download sends nothing.
  server().reset();
  EXPECT_EQ(download_update(app, updates).error(),
            "Update download refused: the package address must use HTTPS: " + http_url);
  EXPECT_TRUE(server().requests().empty());

  // A redirect of the package to plain http is not followed either.
  {
    std::lock_guard lock(updates.lock.mutex);
    updates.release->downloadUrl = server().origin() + "/moved";
  }
  server().set_route("/moved", {.status = 302, .headers = {{"Location", http_url}}});
  server().set_route("/pkg/0.2.0", {.chunks = {"package"}});
  EXPECT_FALSE(download_update(app, updates));
  EXPECT_EQ(requests_to("/pkg/0.2.0"), 0u);
}

// Runs a second check in the middle of a download and looks at how the download ends. The outcome
// hangs on the version alone: the row that finds 0.2.0 again keeps the package, although its
// description carries another address and signature.
TEST_F(UpdatesTest, ACheckDuringTheDownloadDecidesItsEnd) {
  const std::string package = "two pieces of a package";
  offer("0.2.0", package);
  ASSERT_TRUE(check_for_update(app, updates));
  server().set_route(
      "/pkg/0.2.0",
      {.chunks = {package.substr(0, 10), package.substr(10)}, .framing = "chunked", .delay_chunk_ms = 50});

  struct Case {
    const char* what;
    std::string offered_meanwhile;  // empty: no update
    bool stored;
  } cases[] = {
      {"another version", "0.3.0", false},
      {"no update any more", "", false},
      {"the same version again", "0.2.0", true},
  };
  for (const auto& c : cases) {
    // Set again for each row, because the row before left another answer on this path.
    server().set_route(kStablePath,
                       {.chunks = {R"({"version":"0.2.0","url":")" + server().origin() +
                                   R"(/pkg/0.2.0","signature":")" + sign_for(package, "0.2.0") + "\"}"}});
    ASSERT_TRUE(check_for_update(app, updates));
    if (c.offered_meanwhile.empty()) {
      server().set_route(kStablePath, {.status = 204, .framing = "close"});
    } else {
      server().set_route(kStablePath, {.chunks = {"{\"version\":\"" + c.offered_meanwhile + R"(","url":")" +
                                                  server().origin() + R"(/pkg/x","signature":"s"})"}});
    }
    events.events.clear();
    bool checked = false;
    // Called from the progress event while the transfer is under way. The check inside can take
    // the Updates lock because download_update does not hold it at that point.
    events.on_event = [&](std::string_view name) {
      if (name == "update-progress" && !checked) {
        // Set before the check starts, so later pieces do not run it again.
        checked = true;
        EXPECT_TRUE(check_for_update(app, updates));
      }
    };
    auto result = download_update(app, updates);
    // The lambda refers to `checked`, which ends with this round of the loop, so it is removed
    // before another event could call it.
    events.on_event = nullptr;
    EXPECT_TRUE(checked) << c.what;
    EXPECT_EQ(result.has_value(), c.stored) << c.what;
    if (!c.stored) {
      EXPECT_EQ(result.error(), "Update selection changed") << c.what;
    }
    EXPECT_EQ(events.payloads("update-downloaded").size(), c.stored ? 1u : 0u) << c.what;
    auto status = json::parse_value(status_text());
    // Reads one member instead of comparing the whole text, since the selected version differs
    // from row to row.
    EXPECT_EQ(status->find("downloaded")->as_bool(), c.stored) << c.what;
  }

  // A later check drops the package even when it finds the same version.
  ASSERT_EQ(status_text(), R"({"available":true,"downloaded":true,"notes":null,"version":"0.2.0"})");
  // The same version as the stored package, so the difference to the row above is just the time:
  // this check comes after the download has ended, not during it.
  server().set_route(kStablePath, {.chunks = {R"({"version":"0.2.0","url":")" + server().origin() +
                                              R"(/pkg/0.2.0","signature":"s"})"}});
  ASSERT_TRUE(check_for_update(app, updates));
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":null,"version":"0.2.0"})");
}

// Marking a version for the next start needs a selection but no package. It writes the version to
// the settings and changes nothing in Updates, so it works both before and after a download.
TEST_F(UpdatesTest, InstallAtNextStartStoresThePendingVersion) {
  EXPECT_EQ(install_app_update(app, updates, true).error(), "No update selected");
  EXPECT_EQ(install_app_update(app, updates, false).error(), "No update selected");
  offer("0.2.0", "package");
  ASSERT_TRUE(check_for_update(app, updates));
  ASSERT_TRUE(install_app_update(app, updates, true));
  EXPECT_EQ(settings.text("pendingUpdate"), R"("0.2.0")");
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":"Fixes","version":"0.2.0"})");
  EXPECT_TRUE(installed.empty());

  ASSERT_TRUE(download_update(app, updates));
  ASSERT_TRUE(install_app_update(app, updates, true));
  // Still downloaded: the marking returns before the package would be taken out.
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":true,"notes":"Fixes","version":"0.2.0"})");

  settings.failing_put.insert("pendingUpdate");
  // The store's message comes back as it is.
  EXPECT_EQ(install_app_update(app, updates, true).error(), "attempt to write a readonly database");
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdatesTest, ImmediateInstallRecordsTheHistoryAndRestarts) {
  offer("0.2.0", "the installer");
  ASSERT_TRUE(check_for_update(app, updates));
  // A selection alone is not enough for an immediate installation.
  EXPECT_EQ(install_app_update(app, updates, false).error(), "Download the signed update first");

  // Anything stored that is not an array gives way to a new list with one entry. An array is
  // extended at its end, and elements of other shapes, such as the 7, stay untouched.
  struct Case {
    const char* stored;  // nullptr: absent
    std::string after;
  } cases[] = {
      {nullptr, R"([{"previousVersion":"0.1.2","version":"0.2.0"}])"},
      {R"({"previousVersion":"0.0.9"})", R"([{"previousVersion":"0.1.2","version":"0.2.0"}])"},
      {R"("0.1.1")", R"([{"previousVersion":"0.1.2","version":"0.2.0"}])"},
      {R"([7,{"version":"0.1.2"}])",
       R"([7,{"version":"0.1.2"},{"previousVersion":"0.1.2","version":"0.2.0"}])"},
  };
  for (const auto& c : cases) {
    settings.values.erase("updateHistory");
    if (c.stored) settings.values["updateHistory"] = c.stored;
    // Each installation uses up the package but leaves the release selected, so a new download
    // works without another check.
    ASSERT_TRUE(download_update(app, updates));
    int restarts_before = restarts;
    ASSERT_TRUE(install_app_update(app, updates, false));
    EXPECT_EQ(installed.back(), "the installer");
    EXPECT_EQ(settings.text("updateHistory"), c.after);
    // Counted against the value from before, since the counter runs on through all rows.
    EXPECT_EQ(restarts, restarts_before + 1);
    EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":"Fixes","version":"0.2.0"})");
  }

  // A history that cannot be read or written: the error, and no restart.
  for (auto* failing : {&settings.failing_get, &settings.failing_put}) {
    failing->insert("updateHistory");
    ASSERT_TRUE(download_update(app, updates));
    int restarts_before = restarts;
    // The installer has already run when the history fails, so this error does not mean that
    // nothing was started.
    EXPECT_FALSE(install_app_update(app, updates, false));
    EXPECT_EQ(restarts, restarts_before);
    failing->clear();
  }
}

// The package is taken before the installer is called, so it is gone when the start fails and a
// new attempt needs a new download. The release stays selected, and neither history nor restart
// follows.
TEST_F(UpdatesTest, FailedInstallerDropsThePackageAndKeepsTheRelease) {
  offer("0.2.0", "the installer");
  ASSERT_TRUE(check_for_update(app, updates));
  ASSERT_TRUE(download_update(app, updates));
  install_error = "Cannot start the installer: Permission denied (os error 13)";
  EXPECT_EQ(install_app_update(app, updates, false).error(), *install_error);
  EXPECT_EQ(status_text(), R"({"available":true,"downloaded":false,"notes":"Fixes","version":"0.2.0"})");
  EXPECT_EQ(settings.text("updateHistory"), "<absent>");
  EXPECT_EQ(restarts, 0);
}

// Installers that leave a line in a file when they run.
std::string marking_installer(const std::string& marker, const std::string& word) {
  // Writes to a temporary name and renames it, so a reader that finds the marker finds it
  // complete. The path stands in single quotes and must not contain one itself.
  return "#!/bin/sh\necho " + word + " > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n";
}

// Tries `waits` times with 10 ms between, so 100 allows about a second and 500 about five. It
// returns as soon as the file opens, and an empty text means that it never appeared.
std::string read_when_there(const std::string& path, int waits) {
  for (int i = 0; i < waits; ++i) {
    std::ifstream in(path);
    if (in) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// What a user who may write to `base` does once the download is verified: every folder in it is
// renamed and a folder of the same name with that user's own installer put in its place.
void swap_every_folder(const std::string& base, const std::string& planted) {
  for (const auto& entry : std::filesystem::directory_iterator(base)) {
    const std::string name = entry.path().string();
    // The verified file lives on under the moved folder, so a launch by path would meet the
    // planted one instead.
    std::filesystem::rename(name, name + ".moved");
    std::filesystem::create_directory(name);
    std::ofstream(name + "/velmora-installer") << planted;
    std::filesystem::permissions(name, std::filesystem::perms(0755));
    // Readable and executable by everybody, so the planted script could run if it were started.
    // Otherwise its silence would prove nothing.
    std::filesystem::permissions(name + "/velmora-installer", std::filesystem::perms(0755));
  }
}

// The same, done by the user `uid` in a child of its own; false when the child could not do it.
bool swap_as_user(uid_t uid, const std::string& base, const std::string& planted) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The group changes first, because after setuid the process may no longer have the right to
    // change it.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    // An exception must not leave the child, which would otherwise go on running the tests as a
    // second process.
    try {
      swap_every_folder(base, planted);
    } catch (...) {
      _exit(4);
    }
    // _exit skips exit handlers and the flushing of buffers copied from the parent, which would
    // repeat its output.
    _exit(0);
  }
  int status = 0;
  // The exit code means something only after a normal exit, so WIFEXITED is asked first. A child
  // ended by a signal counts as failed.
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Uses the real launch_installer with shell scripts as packages, so a test can see which script
// ran by the marker it leaves. `installed` from the base class stays empty here, as the recording
// hook is replaced.
class SwappedInstallerTest : public UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    // Open to its owner alone, unlike the cache folders that the tests below loosen on purpose.
    ASSERT_EQ(chmod(runtime_folder.c_str(), 0700), 0);
    app.install = [](PackageFile package, const UpdateRelease&) {
      return launch_installer(std::move(package));
    };
    offer("0.2.0", marking_installer(verified_marker, "verified"));
    ASSERT_TRUE(check_for_update(app, updates));
  }
  std::string download_saying() {
    ::testing::internal::CaptureStderr();
    // Standard error is captured just around the download, where the line about a passed-over
    // folder is printed.
    auto downloaded = download_update(app, updates);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(downloaded) << downloaded.error();
    return said;
  }
  const std::string verified_marker = folder.path("verified-ran");
  const std::string planted_marker = folder.path("planted-ran");
  const std::string planted = marking_installer(planted_marker, "planted");
  // Declared before `runtime`, which is constructed from its characters. The variable returns to
  // its old value when the fixture is destroyed.
  const std::string runtime_folder = folder.mkdir("runtime");
  testing::ScopedVariable runtime{"XDG_RUNTIME_DIR", runtime_folder.c_str()};
};

// The package's folder renamed and replaced between the verification and "Install now": the
// installer now at its name is never started, nor is anything else, and the answer says why.
TEST_F(SwappedInstallerTest, AnInstallerPutInPlaceOfTheVerifiedOneNeverRuns) {
  download_saying();
  ASSERT_TRUE(updates.package);
  const std::string path = updates.package->path();
  // The package lies one folder below the base, so two steps up from the file lead to the folder
  // whose entries are swapped.
  swap_every_folder(std::filesystem::path(path).parent_path().parent_path().string(), planted);

  auto installed = install_app_update(app, updates, false);
  // Asking a successful result for its error is undefined, so a success is turned into a text that
  // cannot match.
  EXPECT_EQ(installed ? "installed" : installed.error(),
            "Update not installed: the verified installer is no longer at " + path +
                " (its folder was changed after the download); download the update again");
  // This wait of about a second gives a wrongly started script time to leave its marker. The next
  // line can then do with a single look.
  EXPECT_EQ(read_when_there(planted_marker, 100), "");
  EXPECT_EQ(read_when_there(verified_marker, 1), "");
  EXPECT_EQ(settings.text("updateHistory"), "<absent>");
  EXPECT_EQ(restarts, 0);
  // What the other party put there is left to it.
  EXPECT_EQ(read_when_there(path, 1), planted);
}

// A cache folder another user owns or may write to is passed over, saying why, for a private one:
// that user's swap after the download finds nothing of ours, and the verified installer runs.
TEST_F(SwappedInstallerTest, ACacheFolderOthersMayChangeIsNotUsed) {
  // Each row makes the cache folder unfit in another way, and `why` is the reason expected in the
  // printed line.
  struct Case {
    const char* name;
    unsigned mode;
    bool foreign_owner;  // given to the other user, which needs root
    std::string why;
  };
  const uid_t other = 65534;
  const Case cases[] = {
      {"open to everybody", 0777, false, "mode 0777 lets others write to it"},
      {"open to the group", 0770, false, "mode 0770 lets others write to it"},
      {"another user's", 0755, true, "owned by user 65534"},
  };
  const bool root = geteuid() == 0;
  // The other user must reach the cache folder.
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && !root) {
      // Printed by hand, because GTEST_SKIP would leave the whole test and not just this row.
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root to give a folder to another user\n";
      continue;
    }
    // A marker left by the row before would satisfy the wait below even if no installer ran.
    std::filesystem::remove_all(verified_marker);
    std::filesystem::remove_all(app.package_base);
    std::filesystem::create_directory(app.package_base);
    // Set in a separate step, since the mode of a newly created folder is subject to the umask.
    ASSERT_EQ(chmod(app.package_base.c_str(), c.mode), 0);
    // As root the folder goes to the other user, or to its group, so that it may write there.
    if (root) {
      // An owner of -1 leaves the owner unchanged, so the first two rows change just the group. In
      // the group row this is what lets the other user write there.
      ASSERT_EQ(chown(app.package_base.c_str(), c.foreign_owner ? other : static_cast<uid_t>(-1), other), 0);
    }

    const std::string said = download_saying();
    ASSERT_TRUE(updates.package);
    EXPECT_NE(said.find("update folder not used (" + app.package_base + " is not a private folder: " + c.why +
                        "); using " + updates.package->path()),
              std::string::npos)
        << said;
    // The slash keeps a sibling whose name merely starts the same from counting as inside the
    // cache folder.
    EXPECT_FALSE(updates.package->path().starts_with(app.package_base + "/")) << updates.package->path();
    // As root the other user does it; otherwise this user stands in for it.
    if (root) {
      ASSERT_TRUE(swap_as_user(other, app.package_base, planted));
    } else {
      swap_every_folder(app.package_base, planted);
    }

    ASSERT_TRUE(install_app_update(app, updates, false));
    // The installer runs as a process of its own, so its marker may appear some time after
    // install_app_update has returned.
    EXPECT_EQ(read_when_there(verified_marker, 500), "verified\n");
    EXPECT_EQ(read_when_there(planted_marker, 1), "");
    EXPECT_TRUE(std::filesystem::is_empty(runtime_folder)) << "no copy left behind";
  }
}

// Sets the flag directly instead of making a task fail under the lock. Each operation must answer
// with the error rather than work on state that may be half changed.
TEST_F(UpdatesTest, BrokenLockFailsEveryOperation) {
  offer("0.2.0", "package");
  ASSERT_TRUE(check_for_update(app, updates));
  updates.lock.poisoned = true;
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(app_update_status(updates).error(), poisoned);
  // The check takes the lock only to store its result, so this error comes after the request,
  // while the download meets it at its start.
  EXPECT_EQ(check_for_update(app, updates).error(), poisoned);
  EXPECT_EQ(download_update(app, updates).error(), poisoned);
  EXPECT_EQ(install_app_update(app, updates, true).error(), poisoned);
  EXPECT_EQ(install_app_update(app, updates, false).error(), poisoned);
}

// One leading plus is accepted, other signs, spaces and fractions are not. 2^64 - 1 still fits,
// and the next number gives no total instead of wrapping to 0.
TEST(DownloadTotal, OnlyPlainDecimalNumbers) {
  EXPECT_EQ(declared_total("70003"), 70003u);
  EXPECT_EQ(declared_total("+12"), 12u);
  EXPECT_EQ(declared_total("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "++1", "-1", "1.0", " 1", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(declared_total(bad)) << bad;
  }
}

TEST_F(UpdatesTest, KeepsItsSettingsInTheHistoryDatabase) {
  // Hides the fixture's member of the same name, so the database gets a folder apart from the
  // packages.
  velmora::testing::TempFolder folder;
  const std::string dir = folder.path();
  {
    auto db = storage::open_storage(dir + "/vantaloop.sqlite3", true);
    ASSERT_TRUE(db) << db.error();
    // Replaces the in-memory store, so the same operations now write through the storage layer.
    app.settings = storage_settings(*db);
    ASSERT_TRUE(storage::put_setting(**db, "preferences", *json::parse_value(R"({"updateChannel":"beta"})")));
    offer("0.2.0", "the installer", kBetaPath);

    ASSERT_TRUE(check_for_update(app, updates));
    // Marked first and then installed at once, so all three keys are written in one run.
    ASSERT_TRUE(install_app_update(app, updates, true));
    ASSERT_TRUE(download_update(app, updates));
    ASSERT_TRUE(install_app_update(app, updates, false));

    // The first test covers a failed read and the second an absent key. Both give the same marker.
    auto text_of = [&](std::string_view key) {
      auto v = storage::get_setting(**db, key);
      return v && *v ? json::to_text(**v) : std::string("<absent>");
    };
    EXPECT_EQ(text_of("lastUpdateCheck"), "1748779200000");
    // Still there after the installation, since install_app_update does not clear the mark. In the
    // start-up cases below it becomes null.
    EXPECT_EQ(text_of("pendingUpdate"), R"("0.2.0")");
    EXPECT_EQ(text_of("updateHistory"), R"([{"previousVersion":"0.1.2","version":"0.2.0"}])");
    EXPECT_EQ(installed, std::vector<std::string>{"the installer"});
  }
}

// The start-up task, one case per rule.
TEST_F(UpdatesTest, StartupTaskRules) {
  // Only the value false turns checks off, so "no" leaves them on. A pending text causes a check
  // even then, but the number 120 does not. When the pending version is the one offered, it is
  // downloaded and installed and the mark becomes null. Another offer leaves the mark alone and is
  // downloaded only if autoDownload is true itself.
  struct Case {
    const char* what;
    const char* preferences;
    const char* pending;  // stored pendingUpdate text, nullptr: absent
    const char* offered;  // nullptr: 204
    bool updater = true;
    bool fail_check = false;
    // Expected:
    bool requested = true;
    // An answer without an update is announced as well, so empty means that no check succeeded.
    std::string announced;  // payload of update-available, empty: none
    bool downloaded = false;
    bool installed = false;
    // Compared as JSON text: "null" is a stored null, and the absent marker means the key was
    // never written.
    std::string pending_after;  // pendingUpdate text afterwards
  } cases[] = {
      {"checks off, nothing pending", R"({"checkUpdates":false})", nullptr, "1.2.0", true, false, false, "",
       false, false, "<absent>"},
      {"checks off, pending version offered", R"({"checkUpdates":false})", R"("1.2.0")", "1.2.0", true, false,
       true, R"({"available":true,"date":null,"notes":null,"version":"1.2.0"})", true, true, "null"},
      {"no update is announced too", R"({})", nullptr, nullptr, true, false, true, R"({"available":false})",
       false, false, "<absent>"},
      {"checks on by default, no download", R"({"checkUpdates":"no"})", nullptr, "1.3.0", true, false, true,
       R"({"available":true,"date":null,"notes":null,"version":"1.3.0"})", false, false, "<absent>"},
      {"automatic download keeps the package", R"({"autoDownload":true})", nullptr, "1.3.0", true, false,
       true, R"({"available":true,"date":null,"notes":null,"version":"1.3.0"})", true, false, "<absent>"},
      {"pending version not offered", R"({})", R"("1.2.0")", "1.3.0", true, false, true,
       R"({"available":true,"date":null,"notes":null,"version":"1.3.0"})", false, false, R"("1.2.0")"},
      {"pending version not offered, automatic download", R"({"autoDownload":true})", R"("1.2.0")", "1.3.0",
       true, false, true, R"({"available":true,"date":null,"notes":null,"version":"1.3.0"})", true, false,
       R"("1.2.0")"},
      {"pending stored as a number", R"({"checkUpdates":false})", "120", "1.2.0", true, false, false, "",
       false, false, "120"},
      {"pending stored as null", R"({})", "null", "1.2.0", true, false, true,
       R"({"available":true,"date":null,"notes":null,"version":"1.2.0"})", false, false, "null"},
      {"autoDownload must be true itself", R"({"autoDownload":"true"})", nullptr, "1.3.0", true, false, true,
       R"({"available":true,"date":null,"notes":null,"version":"1.3.0"})", false, false, "<absent>"},
      {"failed check", R"({"autoDownload":true})", R"("1.2.0")", "1.2.0", true, true, true, "", false, false,
       R"("1.2.0")"},
      {"no updater", R"({})", R"("1.2.0")", "1.2.0", false, false, false, "", false, false, R"("1.2.0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().reset();
    // Starts from empty settings, so each row's preferences and pending version are the only ones.
    settings.values.clear();
    events.events.clear();
    installed.clear();
    // Clears what the row before selected or downloaded, which a row without a successful check
    // would otherwise still show.
    updates.release.reset();
    updates.package.reset();
    settings.values["preferences"] = c.preferences;
    if (c.pending) settings.values["pendingUpdate"] = c.pending;
    if (c.offered) {
      // Empty extras leave notes and date out, which is why the announcements show null for both.
      offer(c.offered, "package " + std::string(c.offered), kStablePath, "");
    } else {
      server().set_route(kStablePath, {.status = 204, .framing = "close"});
    }
    // Comes after offer() because it replaces the route set there. The package itself stays
    // available, so a download attempted in spite of the failed check would succeed and be
    // noticed.
    if (c.fail_check) server().set_route(kStablePath, {.status = 500});
    UpdateContext ctx = app;
    if (!c.updater) ctx.updater.reset();

    // The task returns nothing, so the result is read from requests, events, settings and status.
    startup_update_check(ctx, updates);

    EXPECT_EQ(!server().requests().empty(), c.requested);
    auto announced = events.payloads("update-available");
    if (c.announced.empty()) {
      EXPECT_TRUE(announced.empty());
    } else {
      EXPECT_EQ(announced, std::vector<std::string>{c.announced});
    }
    EXPECT_EQ(events.payloads("update-downloaded").size(), c.downloaded ? 1u : 0u);
    EXPECT_EQ(installed.size(), c.installed ? 1u : 0u);
    if (c.installed) {
      // Compares the contents, so the package that ran is the one offered and not just any
      // package.
      EXPECT_EQ(installed[0], "package " + std::string(c.offered));
    }
    EXPECT_EQ(settings.text("pendingUpdate"), c.pending_after);
    // The time is written by each successful check, and each of those is announced, so the two
    // appear together or not at all.
    EXPECT_EQ(settings.text("lastUpdateCheck"), c.announced.empty() ? "<absent>" : "1748779200000");
    auto status = json::parse_value(status_text());
    // Installing takes the package out again, so the status says downloaded only for a package
    // that was kept.
    EXPECT_EQ(status->find("downloaded")->as_bool(), c.downloaded && !c.installed);
  }
}

}  // namespace
}  // namespace velmora::updates
