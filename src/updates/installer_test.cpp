// The Linux installer path: the package goes to a private, exclusively created file and starts.

#include "src/updates/installer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "src/updates/package_file.h"
#include "src/updates/private_base.h"
#include "src/updates/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;

std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

class Installer : public ::testing::Test {
 protected:
  velmora::testing::TempFolder folder;
  const std::string dir = folder.path();
};

PackageFile package_of(const std::string& base, std::string_view bytes) {
  auto package = PackageFile::create(base);
  if (!package) throw std::runtime_error(package.error());
  if (auto appended = package->append(bytes); !appended) throw std::runtime_error(appended.error());
  if (auto finished = package->finish(); !finished) throw std::runtime_error(finished.error());
  return std::move(*package);
}

TEST_F(Installer, ThePackageIsAPrivateFileInAFolderOfItsOwn) {
  const std::string base = dir + "/cache";
  PackageFile first = package_of(base, "#!/bin/sh\n");
  PackageFile second = package_of(base, "#!/bin/sh\n");
  for (const PackageFile* package : {&first, &second}) {
    struct stat file_info {
    }, folder_info{};
    ASSERT_EQ(stat(package->path().c_str(), &file_info), 0);
    ASSERT_EQ(stat(fs::path(package->path()).parent_path().c_str(), &folder_info), 0);
    EXPECT_EQ(file_info.st_mode & 07777, 0700u);
    EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
    EXPECT_EQ(file_info.st_uid, getuid());
    EXPECT_EQ(fs::path(package->path()).parent_path().parent_path(), fs::path(base));
  }
  // Each download gets a folder of its own; nothing earlier is reused or overwritten.
  EXPECT_NE(fs::path(first.path()).parent_path(), fs::path(second.path()).parent_path());
  EXPECT_EQ(second.size(), 10u);

  // Dropped, a package takes its folder with it.
  { PackageFile gone = std::move(first); }
  second = package_of(base, "replaced");
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1);
}

// The installer runs, and no copy of it stays in the cache: it starts from a descriptor of a file
// that already has no name. A script reads its own text through that descriptor.
TEST_F(Installer, StartsTheInstallerAndLeavesNoCopy) {
  const std::string marker = dir + "/started";
  const std::string script =
      "#!/bin/sh\ncat \"$0\" > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n";
  const std::string base = dir + "/cache";
  for (int attempt = 0; attempt < 2; ++attempt) {
    fs::remove(marker);
    ASSERT_TRUE(launch_installer(package_of(base, script)));
    EXPECT_EQ(wait_for_file(marker), script);
    EXPECT_TRUE(fs::is_empty(base));
  }
}

TEST_F(Installer, ReportsWhatCannotBeDone) {
  const std::string not_a_folder = dir + "/file";
  velmora::testing::write_file(not_a_folder, "x");
  {
    ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedVariable temporary("TMPDIR", not_a_folder.c_str());
    auto blocked = PackageFile::create(not_a_folder + "/cache");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Cannot locate a private folder for the update: " + not_a_folder +
                                   "/cache is not a private folder: Not a directory (os error 20); " +
                                   not_a_folder + " is not a private folder: not a folder");
  }

  // A package that cannot be started leaves no copy behind, however often it is retried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto garbage = launch_installer(package_of(dir + "/cache", std::string("\x00\x01\x02\x03", 4)));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "Cannot start the installer: Exec format error (os error 8)");
  }
  EXPECT_TRUE(fs::is_empty(dir + "/cache"));
}

TEST_F(Installer, FullDiskLeavesNothingBehind) {
  // The copy runs into a file-size limit, set in a child so that nothing else in this process
  // meets it; the child answers through its exit status.
  const std::string base = dir + "/cache";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    bool refused = false;
    {
      auto package = PackageFile::create(base);
      if (!package) _exit(3);
      auto written = package->append(std::string(65536, '#'));
      refused =
          !written && written.error() == "Cannot write the installer file: File too large (os error 27)";
    }  // the download drops its package here
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(base)) << "no partial package and no empty folder";
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Packages go under the cache folder only when nobody but this user may change it; else under the
// runtime folder, else under the temporary folder, each checked the same way.
TEST_F(Installer, TheUpdateBaseIsOneNobodyElseMayChange) {
  const std::string runtime = dir + "/runtime";
  const std::string temporary = dir + "/tmp";
  const std::string open_parent = dir + "/open";
  for (const std::string& made : {runtime, temporary, open_parent}) fs::create_directory(made);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_parent.c_str(), 0777), 0);
  velmora::testing::write_file(dir + "/file", "x");
  ScopedVariable runtime_variable("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedVariable temporary_variable("TMPDIR", temporary.c_str());

  struct Case {
    std::string base;
    int mode;  // of a folder made at `base` first; -1 for none
    std::string used;
    std::string why;
  };
  const std::string cache = dir + "/cache";
  const Case cases[] = {
      {cache, 0700, cache, ""},
      {cache, 0755, cache, ""},
      {cache, -1, cache, ""},  // made, under a private parent
      {cache, 0777, runtime, cache + " is not a private folder: mode 0777 lets others write to it"},
      {cache, 0730, runtime, cache + " is not a private folder: mode 0730 lets others write to it"},
      {cache, 0702, runtime, cache + " is not a private folder: mode 0702 lets others write to it"},
      {open_parent + "/cache", -1, runtime,
       open_parent + " is not a private folder: mode 0777 lets others write to it"},
      {dir + "/file", -1, runtime, dir + "/file is not a private folder: not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.mode));
    fs::remove_all(cache);
    if (c.mode >= 0) {
      fs::create_directory(c.base);
      ASSERT_EQ(chmod(c.base.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    auto chosen = private_update_base(c.base);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->path, c.used);
    EXPECT_EQ(chosen->passed_over, c.why);
    if (c.mode < 0 && c.used == c.base) {
      EXPECT_EQ(mode_of(c.base), 0700u);
    }
    if (c.used != c.base) {
      EXPECT_FALSE(fs::exists(open_parent + "/cache")) << "nothing made under an open folder";
    }
  }

  // A runtime folder others may enter is passed over too, for a new folder in the temporary one.
  ASSERT_EQ(chmod(runtime.c_str(), 0777), 0);
  auto chosen = private_update_base(open_parent + "/cache");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->path, temporary);
  auto package = PackageFile::create(open_parent + "/cache");
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(fs::path(package->path()).parent_path().parent_path(), fs::path(temporary));
  EXPECT_EQ(mode_of(fs::path(package->path()).parent_path().string()), 0700u);

  // The shared temporary folder will do for the new folder: its sticky bit keeps others from
  // renaming it. Another user's open folder will not.
  EXPECT_EQ(why_not_private("/tmp", true), "");
  EXPECT_NE(why_not_private("/tmp"), "");
}

TEST_F(Installer, AnotherUsersFolderIsNeverTheUpdateBase) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string runtime = dir + "/runtime";
  const std::string temporary = dir + "/tmp";
  const std::string cache = dir + "/cache";
  for (const std::string& made : {runtime, temporary, cache}) fs::create_directory(made);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chmod(cache.c_str(), 0700), 0);
  ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0);
  ScopedVariable runtime_variable("XDG_RUNTIME_DIR", runtime.c_str());
  auto chosen = private_update_base(cache);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->path, runtime);
  EXPECT_EQ(chosen->passed_over, cache + " is not a private folder: owned by user 65534");
  // A sticky folder will do for a new one only when this user or root owns it: its owner could
  // rename anything in it.
  ASSERT_EQ(chmod(temporary.c_str(), 01777), 0);
  ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
  EXPECT_EQ(why_not_private(temporary, true), temporary + " is not a private folder: owned by user 65534");
}

TEST_F(Installer, PrivateFolderBaseFollowsTheCacheVariables) {
  const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CACHE_HOME", "/srv/cache", 1);
  EXPECT_EQ(update_folder_base().value_or(""), "/srv/cache");
  setenv("XDG_CACHE_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(update_folder_base().value_or(""), "/home/someone/.cache");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(update_folder_base());
  if (saved_xdg) setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velmora::updates
