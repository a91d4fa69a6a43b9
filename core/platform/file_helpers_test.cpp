/*
 * Exercises the file helpers on real files in a temporary folder, mostly by provoking a failure
 * and comparing the exact error number. Two local readers turn a descriptor or a path into text,
 * so that a test can also show that a refused call left the old content alone. The cases depend on
 * the order of their steps, since later checks use the names and links made earlier in the same
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/current_process.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/file_sync.h"
#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

using testing::TempFolder;

// Collects 64-byte pieces until a read returns 0. A read error ends the loop too, so the text may
// then be only a part.
std::string read_all(int fd) {
  std::string text;
  char buffer[64];
  for (;;) {
    auto n = read_some(fd, buffer, sizeof buffer);
    if (!n || *n == 0) return text;
    text.append(buffer, *n);
  }
}

// A failed open comes back as its number in angle brackets, such as "<2>" for ENOENT on Linux, so
// a failed comparison shows the cause.
std::string content(const std::string& path) {
  auto fd = open_no_follow(path);
  return fd ? read_all(fd->get()) : "<" + std::to_string(fd.error()) + ">";
}

TEST(FileHelpersTest, ExclusiveCreateRefusesEveryTakenName) {
  TempFolder tmp;
  const std::string file = tmp.write("file", "kept");
  const std::string target = tmp.path("target-of-dangling");
  ASSERT_EQ(::symlink(target.c_str(), tmp.path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), tmp.path("to-file").c_str()), 0);
  // An ordinary file, a link to nothing and a link to a file: an exclusive create follows neither
  // link, so all three count as taken.
  for (const char* name : {"file", "dangling", "to-file"}) {
    auto created = create_exclusive(tmp.path(name), 0600);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error(), EEXIST) << name;
  }
  EXPECT_EQ(content(file), "kept");
  EXPECT_FALSE(link_status(target)) << "a dangling link must not create its target";

  // The umask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto fresh = create_exclusive(tmp.path("fresh"), 0640);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(write_all(fresh->get(), "new"));
  auto status = descriptor_status(fresh->get());
  ASSERT_TRUE(status);
  // With a umask of 077, for example, 0640 becomes 0600.
  EXPECT_EQ(status->permissions, 0640u & ~mask);
  EXPECT_EQ(status->owner, current_user_id());
  EXPECT_EQ(content(tmp.path("fresh")), "new");
}

TEST(FileHelpersTest, NoFollowOpenRefusesAPlantedLink) {
  TempFolder tmp;
  const std::string secret = tmp.write("secret", "private");
  ASSERT_EQ(::symlink(secret.c_str(), tmp.path("record").c_str()), 0);
  auto opened = open_no_follow(tmp.path("record"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ELOOP);
  EXPECT_EQ(content(secret), "private");

  auto status = link_status(tmp.path("record"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_link());
  auto followed = file_status(tmp.path("record"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_regular());
  // The seven bytes of "private": the size is the target's, not the link's.
  EXPECT_EQ(followed->size, 7u);
}

// A FIFO with no writer would block a plain open for ever; the test's timeout turns that into a
// failure.
TEST(FileHelpersTest, RegularOpenRefusesWhatIsNotARegularFile) {
  TempFolder tmp;
  ASSERT_EQ(::mkfifo(tmp.path("fifo").c_str(), 0600), 0);
  const std::string image = tmp.write("image", "12345");
  ASSERT_EQ(::symlink(image.c_str(), tmp.path("link").c_str()), 0);
  struct Case {
    std::string path;
    int error;  // 0: opened
  };
  // The error for /dev/null comes from its type, not its permissions, which would allow reading.
  const Case cases[] = {
      {tmp.path("fifo"), EACCES}, {"/dev/null", EACCES}, {tmp.mkdir("folder"), EISDIR},
      {tmp.path("none"), ENOENT}, {tmp.path("link"), 0}, {image, 0},
  };
  for (const Case& c : cases) {
    auto opened = open_regular_file(c.path);
    if (c.error != 0) {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(opened) << c.path << ": " << opened.error();
    // Both openable cases lead to the five bytes of "12345", one of them through the link.
    EXPECT_EQ(opened->status.size, 5u);
    EXPECT_EQ(read_all(opened->fd.get()), "12345");
  }
}

TEST(FileHelpersTest, RenameReplacesAndLinkRefusesATakenName) {
  TempFolder tmp;
  const std::string temp = tmp.write(".out.tmp", "new");
  const std::string final_name = tmp.write("out", "old");
  // Taken while the name still exists, to recognise the file later under its other names.
  const auto temp_id = file_status(temp)->id;

  auto taken = link_file(temp, final_name);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), EEXIST);
  EXPECT_EQ(content(final_name), "old");

  ASSERT_TRUE(link_file(temp, tmp.path("second")));
  EXPECT_EQ(file_status(tmp.path("second"))->id, temp_id) << "a hard link is the same file";

  // The refused link above left "out" a separate file. Had both names meant one file, rename would
  // have succeeded and kept both.
  ASSERT_TRUE(rename_file(temp, final_name));
  EXPECT_EQ(content(final_name), "new");
  EXPECT_EQ(file_status(final_name)->id, temp_id);
  EXPECT_EQ(link_status(temp).error(), ENOENT);
  EXPECT_EQ(rename_file(temp, final_name).error(), ENOENT);
}

TEST(FileHelpersTest, SyncFolderNeedsAFolder) {
  TempFolder tmp;
  const std::string file = tmp.write("file", "x");
  EXPECT_TRUE(sync_folder(tmp.path()));
  // The open already fails here, as it asks for a folder; no sync is reached.
  EXPECT_EQ(sync_folder(file).error(), ENOTDIR);
  EXPECT_EQ(sync_folder(tmp.path("none")).error(), ENOENT);
  auto fd = open_no_follow(file);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(sync_file(fd->get()));
  EXPECT_EQ(sync_file(-1).error(), EBADF);
}

TEST(FileHelpersTest, TimesAndPermissionsSetOnTheDescriptorReadBack) {
  TempFolder tmp;
  auto fd = create_exclusive(tmp.path("file"), 0600);
  ASSERT_TRUE(fd);
  const FileTime accessed{1'000'000'000, 250};
  // Nanoseconds count forward even before 1970, so this is 0.999999999 seconds after the start of
  // 31 December 1969. The temporary folder's file system must store such times exactly.
  const FileTime modified{-86'400, 999'999'999};  // before 1970
  ASSERT_TRUE(set_file_times(fd->get(), accessed, modified));
  // Unlike the mode given at creation, these bits are not reduced by the umask.
  ASSERT_TRUE(set_permissions(fd->get(), 0604));
  auto status = file_status(tmp.path("file"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->accessed, accessed);
  EXPECT_EQ(status->modified, modified);
  EXPECT_EQ(status->permissions, 0604u);
}

}  // namespace
}  // namespace velmora::platform
