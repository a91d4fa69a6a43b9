/*
 * Small JSON documents are parsed, validated and compared with the exact message expected, or
 * "ok". One test goes through accepted and refused values and the order in which failures are
 * reported; the other passes a document holding every known key.
 */
#include "src/storage/preferences.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"

namespace velmora::storage {
namespace {

// The prefix keeps a mistake in a test's own JSON from passing for a refusal by the validator.
std::string check(std::string_view document) {
  auto value = json::parse_value(document);
  if (!value) return "parse error: " + value.error();
  auto result = validate_preferences(*value);
  return result ? "ok" : result.error();
}

struct Case {
  const char* document;
  const char* expected;
};

TEST(ValidatePreferences, Table) {
  std::string long_text(4096, 'a');
  // 2049 characters of two bytes make 4098 bytes: over the limit in bytes, though well under it in
  // characters.
  std::string two_byte;
  for (int i = 0; i < 2049; ++i) two_byte += "\xC5\xBC";  // ż
  // Limits are tried on and just past their bounds. The rows with two keys fix the order of the
  // checks: "cacheGb" sorts before "zeta", so its range error is reported, but "Zeta" sorts before
  // "cacheGb", because capitals come first in byte order.
  const Case cases[] = {
      {"{}", "ok"},
      {R"({"appearance":"dark","cacheGb":5})", "ok"},
      {"[]", "Invalid preferences"},
      {R"("x")", "Invalid preferences"},
      {"null", "Invalid preferences"},
      {R"({"schemaVersion":1})", "ok"},
      {R"({"schemaVersion":2})", "Unsupported preferences version"},
      {R"({"schemaVersion":1.0})", "Unsupported preferences version"},
      {R"({"schemaVersion":"1"})", "Unsupported preferences version"},
      {R"({"cacheGb":0})", "Resource limit out of range"},
      {R"({"cacheGb":51})", "Resource limit out of range"},
      {R"({"cacheGb":1})", "ok"},
      {R"({"cacheGb":50})", "ok"},
      {R"({"cacheGb":5.5})", "Invalid resource limit"},
      {R"({"cacheGb":5e0})", "Invalid resource limit"},
      {R"({"cacheGb":-1})", "Invalid resource limit"},
      {R"({"cacheGb":"5"})", "Invalid resource limit"},
      {R"({"cacheGb":null})", "Invalid resource limit"},
      {R"({"cpuLimit":24})", "Resource limit out of range"},
      {R"({"cpuLimit":101})", "Resource limit out of range"},
      {R"({"cpuLimit":25,"memoryMb":32768,"cpuThreads":256,"parallel":16,"retries":3})", "ok"},
      {R"({"cpuLimit":100})", "ok"},
      {R"({"memoryMb":32769})", "Resource limit out of range"},
      {R"({"cpuThreads":257})", "Resource limit out of range"},
      {R"({"parallel":17})", "Resource limit out of range"},
      {R"({"retries":4})", "Resource limit out of range"},
      {R"({"units":"PX"})", "Unknown preference option"},
      {R"({"units":1})", "Invalid option"},
      {R"({"priority":"cpu"})", "Unknown preference option"},
      {R"({"restoreWindow":1})", "Invalid preference switch"},
      {R"({"restoreWindow":false})", "ok"},
      {R"({"outputSubfolder":".."})", "Invalid output name"},
      {R"({"outputSubfolder":"."})", "Invalid output name"},
      {R"({"outputSubfolder":"a/b"})", "Invalid output name"},
      {R"({"filenamePattern":"a\\b"})", "Invalid output name"},
      {R"({"outputSubfolder":"...","filenamePattern":"a.b"})", "ok"},
      {R"({"outputSubfolder":""})", "ok"},
      {R"({"outputDirectory":"C:\\Users\\me\\Pictures","tempDirectory":"/tmp/x"})", "ok"},
      {R"({"defaultPreset":3})", "Invalid text preference"},
      {R"({"defaultPreset":"a\u0000b"})", "Preference text too long"},
      {R"({"zeta":1,"cacheGb":0})", "Resource limit out of range"},
      {R"({"Zeta":1,"cacheGb":0})", "Unknown preference: Zeta"},
      {R"({"appearance":"dark","Appearance":"dark"})", "Unknown preference: Appearance"},
  };
  // The document is printed on failure, since every row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(check(c.document), c.expected) << c.document;

  // Exactly 4096 bytes, the longest text allowed; the next line adds one more.
  EXPECT_EQ(check(R"({"inputDirectory":")" + long_text + "\"}"), "ok");
  EXPECT_EQ(check(R"({"inputDirectory":")" + long_text + "a\"}"), "Preference text too long");
  EXPECT_EQ(check(R"({"defaultPreset":")" + two_byte + "\"}"), "Preference text too long");
}

// All 45 keys appear, so a renamed key or a narrowed option list or range that no longer fits
// these values fails here. It also shows that empty directories, zero for limits whose minimum is
// 0, and braces in a file name pattern are accepted.
TEST(ValidatePreferences, FullDefaultDocumentPasses) {
  EXPECT_EQ(check(R"({"schemaVersion":1,"appearance":"light","accent":"green","launch":"studio",
    "restoreWindow":true,"minimizeToTray":false,"checkUpdates":true,"completionNotifications":true,
    "errorNotifications":true,"notificationSound":false,"units":"px","showWelcome":false,
    "processingMode":"auto","parallel":0,"cpuThreads":0,"cpuLimit":75,"memoryMb":0,"priority":"normal",
    "tempDirectory":"","cacheGb":5,"preserveOrientation":true,"preserveColorProfile":true,
    "stopOnError":false,"retries":1,"inputDirectory":"","outputMode":"original","outputDirectory":"",
    "outputSubfolder":"Velmora","filenamePattern":"{name}_{operation}","collision":"suffix",
    "preserveFolders":true,"preserveOriginals":true,"copyTimestamps":true,"metadata":"basic",
    "createDirectories":true,"openOutput":false,"removeCompleted":false,"automationEnabled":false,
    "automationOnStartup":false,"defaultPreset":"Web optimized","updateChannel":"stable",
    "autoDownload":false,"installBehavior":"ask","logLevel":"info","announcements":false})"),
            "ok");
}

}  // namespace
}  // namespace velmora::storage
