/*
 * Checks write_file on real files and on paths that refuse to open or to take bytes, comparing the
 * exact failure text.
 */
#include "testing/write_file.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testing/temp_folder.h"

namespace velmora::testing {
namespace {

// A file that cannot be opened also gives an empty string.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteFileTest, ReplacesTheWholeFile) {
  const TempFolder folder;
  const std::string path = folder.path("f.bin");
  write_file(path, std::string("a longer first text"));
  // The explicit length keeps the leading zero byte, and the shorter text would expose a leftover
  // tail if the file were not truncated.
  write_file(path, std::string("\0b", 2));
  EXPECT_EQ(contents(path), std::string("\0b", 2));
  // TempFolder::write makes the folders on the way.
  EXPECT_EQ(contents(folder.write("one/two/f.txt", "x")), "x");
}

TEST(WriteFileTest, AFailureFailsTheTestWithThePathAndTheReason) {
  const TempFolder folder;
  const std::string missing = folder.path("missing/f.txt");
  // The macro catches the expected failure, so this test passes only if write_file reports exactly
  // one containing this text.
  EXPECT_NONFATAL_FAILURE(write_file(missing, "x"),
                          "cannot create " + missing + ": No such file or directory");
  EXPECT_NONFATAL_FAILURE(write_file(folder.path(), "x"),
                          "cannot create " + folder.path() + ": Is a directory");
  // The device takes the open and refuses the bytes.
  EXPECT_NONFATAL_FAILURE(write_file("/dev/full", "x"), "cannot write /dev/full: No space left on device");
}

}  // namespace
}  // namespace velmora::testing
