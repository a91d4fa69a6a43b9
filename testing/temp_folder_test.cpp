#include "testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR (or unsets it for nullopt) for one scope, then puts back what was there.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    value ? ::setenv("TMPDIR", value->c_str(), 1) : ::unsetenv("TMPDIR");
  }
  ~ScopedTmpdir() { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

TEST(TempFolderTest, LivesUnderTmpdirOrTmpAndLeavesNothingBehind) {
  const TempFolder base;
  const struct {
    std::optional<std::string> tmpdir;
    std::string parent;
  } cases[] = {{base.path(), base.path()}, {std::nullopt, "/tmp"}, {"", "/tmp"}};
  for (const auto& c : cases) {
    std::string made;
    {
      const ScopedTmpdir tmpdir(c.tmpdir);
      const TempFolder folder;
      made = folder.path();
      EXPECT_EQ(fs::path(made).parent_path(), c.parent) << made;
      EXPECT_TRUE(fs::path(made).filename().string().starts_with("velmora-test-")) << made;
      EXPECT_TRUE(fs::is_directory(made));
      folder.write("a/b/c.txt", "x");
    }
    EXPECT_FALSE(fs::exists(made)) << made;
  }
}

TEST(TempFolderTest, AFolderThatCannotBeMadeThrows) {
  const TempFolder base;
  const ScopedTmpdir tmpdir(base.path("missing"));
  try {
    const TempFolder folder;
    ADD_FAILURE() << "made " << folder.path();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot make a folder like " + base.path("missing") +
                                         "/velmora-test-XXXXXX: No such file or directory");
  }
  base.write("file", "x");
  EXPECT_THROW(base.mkdir("file/sub"), std::runtime_error);
}

// Permissions bind only users other than root, so the folder is made and removed in a child that
// runs as nobody when the test runs as root. Its exit status says what was left behind.
TEST(TempFolderTest, RemovesSubfoldersItsTestMadeReadOnlyOrClosed) {
  const TempFolder base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    ::setenv("TMPDIR", base.path().c_str(), 1);
    std::string made;
    try {
      const TempFolder folder;
      made = folder.path();
      folder.write("locked/file", "x");
      folder.write("closed/deeper/file", "x");
      if (::chmod(folder.path("closed/deeper").c_str(), 0) != 0 ||
          ::chmod(folder.path("closed").c_str(), 0) != 0 || ::chmod(folder.path("locked").c_str(), 0500) != 0)
        ::_exit(11);
      // Without the permissions back, removing fails from here on.
      if (::unlink(folder.path("locked/file").c_str()) == 0) ::_exit(12);
    } catch (...) {
      ::_exit(13);
    }
    ::_exit(::access(made.c_str(), F_OK) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the folder was left behind; 10 and up: the set-up failed";
}

}  // namespace
}  // namespace velmora::testing
