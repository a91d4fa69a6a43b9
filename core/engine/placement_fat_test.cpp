// Exports into a FAT file system (a memory card), which has no hard links: a small vfat image
// mounted through a loop device in a mount namespace of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/engine/export.h"
#include "core/engine/export_fixtures.h"
#include "core/platform/file_calls.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;

// Success is the empty string, so callers can compare with "" or test empty(). The command's own
// output is thrown away, and the returned text names only the command.
std::string shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status == 0 ? "" : "failed: " + command;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the listings of two folders be compared
  // as text.
  std::sort(names.begin(), names.end());
  return names;
}

// Each collision rule's run of three exports of one source into a folder that already holds its
// first output name: the output names, or the errors, in order; then the folder's names.
std::string collision_runs(const std::string& source, const std::string& root) {
  std::string seen;
  for (const char* rule : {"suffix", "skip", "ask", "overwrite"}) {
    const std::string out = root + "/" + rule;
    fs::create_directories(out);
    // The standing file makes even the first of the three exports meet a taken name.
    velmora::testing::write_file(out + "/photo-velmora.jpeg", "old");
    Pipeline p = testing::export_pipeline(out, "jpeg");
    // Assigning the defaults first makes sure that runtime holds a value before its collision rule
    // is set.
    p.runtime = default_runtime_options();
    p.runtime->collision = rule;
    seen += std::string(rule) + ":";
    for (int i = 0; i < 3; ++i) {
      auto placed = process_image_file(source, p);
      // Only the file name is kept, without its folder, so that runs under different roots can
      // give equal text.
      seen += " " + (placed ? fs::path(placed->output).filename().string() : placed.error());
    }
    seen += " |";
    for (const auto& name : names_in(out)) seen += " " + name;
    seen += "\n";
  }
  return seen;
}

// Two processes export one source into one folder at once: each output under a name of its own.
std::string two_processes(const std::string& source, const std::string& out) {
  constexpr int kEach = 6;
  fs::create_directories(out);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Pipeline p = testing::export_pipeline(out, "jpeg");
      int placed = 0;
      // Each success adds 1. The child then leaves through _exit with its verdict as the status,
      // so it neither goes on to fork in this loop nor runs the test program's exit handlers.
      for (int i = 0; i < kEach; ++i) placed += process_image_file(source, p).has_value();
      ::_exit(placed == kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::string report;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "an export failed\n";
  }
  const auto names = names_in(out);
  // The count is 2 * 6 = 12 only in a folder that was empty at the start. Fewer names mean that
  // two exports shared one; more mean that something else, such as a temporary file, was left.
  if (names.size() != 2 * kEach) report += std::to_string(names.size()) + " names\n";
  const auto expected = testing::read_file(out + "/photo-velmora.jpeg");
  for (const auto& name : names) {
    // One source and one set of options must give the same bytes each time, so a difference shows
    // a damaged or partly written output.
    if (testing::read_file(out + "/" + name) != expected) report += name + " differs\n";
  }
  return report;
}

bool kernel_has_vfat() {
  std::ifstream known("/proc/filesystems");
  for (std::string line; std::getline(known, line);) {
    // The tab belongs to the match: it makes "vfat" the whole name in the last column.
    if (line.ends_with("\tvfat")) return true;
  }
  return false;
}

TEST(PlacementOnFat, TwoProcessesWhoseVolumeRefusesHardLinksNeverShareAName) {
  // The replacement is in force before two_processes forks, so both children inherit it.
  platform::ScopedFileCalls no_links(
      {.link = [](const std::string&, const std::string&) -> std::expected<void, int> {
        return std::unexpected(EPERM);
      }});
  velmora::testing::TempFolder dir;
  const std::string source = dir.path() + "/photo.jpg";
  velmora::testing::write_file(source, testing::jpeg_bytes(64, 48));
  EXPECT_EQ(two_processes(source, dir.path() + "/out"), "");
}

TEST(PlacementOnFat, EveryRuleNamesAsOnOtherDisksAndTwoProcessesNeverShareAName) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting file systems through loop devices needs root";
  if (!fs::exists("/sbin/mkfs.vfat") || !fs::exists("/dev/loop-control"))
    GTEST_SKIP() << "no mkfs.vfat (dosfstools) or loop devices";
  if (!kernel_has_vfat()) GTEST_SKIP() << "this kernel has no vfat file system";
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  velmora::testing::TempFolder dir;
  const std::string source = dir.path() + "/photo.jpg";
  velmora::testing::write_file(source, testing::jpeg_bytes(64, 48));
  const std::string plain = collision_runs(source, dir.path() + "/plain");
  // Checks the reference run itself, since two runs that failed alike would also compare equal.
  // The first name is taken, so numbering begins at 1.
  ASSERT_NE(plain.find("suffix: photo-velmora-1.jpeg photo-velmora-2.jpeg"), std::string::npos) << plain;

  const std::string image = dir.path() + "/card.img", card = dir.path() + "/card";
  fs::create_directories(card);
  {
    // resize_file needs an existing file, so an empty one is created first and then grown to 8 <<
    // 20 = 8388608 bytes.
    std::ofstream(image).close();
    fs::resize_file(image, 8 << 20);
  }
  ASSERT_EQ(shell("/sbin/mkfs.vfat " + image), "");
  auto report = velmora::testing::run_with_own_mounts(60, [&] {
    if (auto failed = shell("mount -o loop " + image + " " + card); !failed.empty()) return failed;
    std::string seen = collision_runs(source, card);
    // A match clears the text, so the report holds nothing but failures; a mismatch shows both
    // runs in full.
    if (seen != plain)
      seen = "on FAT:\n" + seen + "elsewhere:\n" + plain;
    else
      seen.clear();
    seen += two_processes(source, card + "/both");
    // A failed unmount is added to the report rather than returned alone, which would drop the
    // findings before it.
    if (auto failed = shell("umount " + card); !failed.empty()) seen += failed;
    return seen;
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace velmora::engine
