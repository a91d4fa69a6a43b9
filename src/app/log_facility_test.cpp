/*
 * Checks the text and level of log records, the restart of a size-limited log file, and the
 * reading back of a log's tail as valid UTF-8. The file tests use real files in temporary folders;
 * those on the newest log set modification times by hand, so the result does not depend on how
 * fast the test runs. Both size limits are tried at the exact size and beyond it.
 */
#include "src/app/log_facility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "core/json/parse.h"
#include "src/app/logs_folders.h"
#include "src/app/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

TEST(LogFacilityTest, RecordHasUtcDateTimeTargetAndUpperCaseLevel) {
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1769850307));  // 2026-01-31 09:05:07
  EXPECT_EQ(format_log_record(when, log::Level::Warn, "velmora::shell", "page is slow"),
            "[2026-01-31][09:05:07][velmora::shell][WARN] page is slow");
  // An empty message still leaves the space after the level's bracket.
  EXPECT_EQ(format_log_record(when, log::Level::Debug, "t", ""), "[2026-01-31][09:05:07][t][DEBUG] ");
}

TEST(LogFacilityTest, LevelComesOnlyFromTheExactLowerCaseNames) {
  const std::pair<const char*, log::Level> cases[] = {
      {R"({"logLevel":"error"})", log::Level::Error}, {R"({"logLevel":"warn"})", log::Level::Warn},
      {R"({"logLevel":"debug"})", log::Level::Debug}, {R"({"logLevel":"info"})", log::Level::Info},
      {R"({"logLevel":"Debug"})", log::Level::Info},  {R"({"logLevel":"trace"})", log::Level::Info},
      {R"({"logLevel":4})", log::Level::Info},        {R"({})", log::Level::Info},
  };
  // Wrong case, an unknown name, a number and an absent member must all give Info; printing the
  // document tells which case failed.
  for (const auto& [doc, level] : cases) {
    EXPECT_EQ(log_level_from_preferences(json::parse_value(doc).value()), level) << doc;
  }
}

TEST(LogFacilityTest, FileIsBegunAnewBeforeItWouldPassTheLimit) {
  TempFolder dir;
  std::string path = dir.path("Velmora.log");
  {
    LogFile file(path, 20);
    file.append("123456789");  // 10 bytes
    file.append("abcdefghi");  // 20 bytes: exactly at the limit stays
    // Read while the LogFile is still open, so each append must already have reached the file.
    EXPECT_EQ(read_file(path), "123456789\nabcdefghi\n");
    file.append("x");  // would make 22: the file starts again
    EXPECT_EQ(read_file(path), "x\n");
    file.append(std::string(30, 'y'));  // longer than the limit, into a non-empty file: restart again
    EXPECT_EQ(read_file(path), std::string(30, 'y') + "\n");
    file.append("z");
    EXPECT_EQ(read_file(path), "z\n");
  }
  // The file still holds "z" and its line end. A LogFile that counted from zero would see only 19
  // bytes, stay below 20 and keep the old line.
  LogFile reopened(path, 20);
  reopened.append("0123456789abcdefgh");  // 2 + 19 bytes: an existing file's size counts
  EXPECT_EQ(read_file(path), "0123456789abcdefgh\n");
}

// Sets access and modification time alike. When utime fails, the ASSERT leaves only this helper;
// the calling test runs on.
void set_mtime(const std::string& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(LogTailTest, NewestFileWithTheExactExtension) {
  TempFolder dir;
  EXPECT_EQ(read_log_tail(dir.path()).value(), "");
  write_file(dir.path("app.txt"), "not a log");
  EXPECT_EQ(read_log_tail(dir.path()).value(), "");

  write_file(dir.path("a.log"), "older but a log");
  write_file(dir.path("b.LOG"), "newer, wrong case");
  set_mtime(dir.path("a.log"), 1'700'000'000);
  set_mtime(dir.path("b.LOG"), 1'700'090'000);
  // b.LOG is 90,000 seconds newer, so a match that ignored case would return its text instead.
  EXPECT_EQ(read_log_tail(dir.path()).value(), "older but a log");

  write_file(dir.path("c.log"), "newest");
  set_mtime(dir.path("c.log"), 1'700'100'000);
  EXPECT_EQ(read_log_tail(dir.path()).value(), "newest");

  auto missing = read_log_tail(dir.path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(LogTailTest, OnlyRegularFilesCountAsLogs) {
  TempFolder dir;
  write_file(dir.path("real.log"), "the log");
  set_mtime(dir.path("real.log"), 1'700'000'000);
  // Newer entries with the extension that are not plain files: a folder, a pipe nobody writes to
  // (opening it for reading would wait for ever), and a link to the real log.
  ASSERT_EQ(::mkdir(dir.path("x.log").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.path("pipe.log").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.path("real.log").c_str(), dir.path("link.log").c_str()), 0);
  // Choosing the link would fail too, as read_log_tail opens its file without following links.
  EXPECT_EQ(read_log_tail(dir.path()).value(), "the log");

  TempFolder only_folder;
  ASSERT_EQ(::mkdir(only_folder.path("x.log").c_str(), 0700), 0);
  EXPECT_EQ(read_log_tail(only_folder.path()).value(), "");
}

TEST(LogTailTest, LastSixtyFourThousandBytes) {
  TempFolder dir;
  std::string big;
  for (int i = 0; i < 100'000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  write_file(dir.path("Velmora.log"), big);
  // Reading starts at byte 36,000, which is a 'q' since 36,000 % 26 is 16; the running alphabet
  // shows a start that is off by one.
  EXPECT_EQ(read_log_tail(dir.path()).value(), big.substr(100'000 - 64'000));

  std::string exact(64'000, 'q');
  write_file(dir.path("Velmora.log"), exact);
  EXPECT_EQ(read_log_tail(dir.path()).value(), exact);

  // "ł" is two bytes; the tail starts on its second byte.
  std::string cut = "\xC5\x82" + std::string(63'999, 'k');
  write_file(dir.path("Velmora.log"), cut);
  // The file has 64,001 bytes, so reading starts at byte 1, the lone second byte. Its replacement
  // takes three bytes, which makes the text longer than what was read.
  EXPECT_EQ(read_log_tail(dir.path()).value(), "\xEF\xBF\xBD" + std::string(63'999, 'k'));
}

TEST(LogTailTest, InvalidUtf8BecomesReplacementCharacters) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be one escape, not a byte and a letter.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Zadanie ju\xC5\xBC", "Zadanie ju\xC5\xBC"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut three-byte sequence is one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no start of a sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

}  // namespace
}  // namespace velmora::app
