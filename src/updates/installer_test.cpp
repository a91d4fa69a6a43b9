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
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;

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
  auto blocked = PackageFile::create(not_a_folder + "/cache");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Cannot create the update folder: Not a directory (os error 20)"))
      << blocked.error();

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
