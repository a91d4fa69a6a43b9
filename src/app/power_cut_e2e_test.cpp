// Photos moved from a camera card to the home disk (deleteOriginal) by the real program while the
// power goes. Both disks are small file systems in image files, mounted through loop devices; the
// disks as they come back after the cut are copies of the images taken at its moment: what their
// file systems had written to the devices by then, and nothing the page cache still held. Every
// photo must come back on the card or as a complete output on the home disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/engine/codecs/decoder.h"
#include "core/json/parse.h"
#include "core/platform/process.h"
#include "core/platform/process_io.h"
#include "src/app/test_support.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;

const std::string kProgram = VELMORA_PROGRAM;
constexpr int kRounds = 20;
constexpr int kPhotos = 6;

// Runs a shell command line; its failure as a text, nothing on success.
std::string shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  if (status == 0) return "";
  return "failed (" + std::to_string(status) + "): " + command;
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

std::string mount_image(const std::string& image, const std::string& at) {
  return shell("mount -o loop " + quoted(image) + " " + quoted(at));
}

// Retried for a while: a program just killed may still hold files there.
std::string unmount_folder(const std::string& at) {
  std::string failed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    failed = shell("umount " + quoted(at));
    if (failed.empty()) return failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return failed;
}

std::string photo_name(int i) {
  return "IMG_000" + std::to_string(i);
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Why the photo is lost: neither on the card as it was written nor complete on the home disk.
std::string lost(const std::string& card_photo, const std::string& written, const std::string& output) {
  if (fs::exists(card_photo)) return read_bytes(card_photo) == written ? "" : "changed on the card";
  if (!fs::exists(output)) return "gone from the card and not on the home disk";
  if (!engine::decode_file(output, engine::DecodeLimits{}))
    return "gone from the card, its output incomplete";
  return "";
}

// The outputs that the "done" rows of the history at `history` name below `folder`.
std::vector<std::string> recorded_outputs(const std::string& history, const std::string& folder) {
  std::vector<std::string> outputs;
  auto db = storage::open_storage(history, false);
  if (!db) return outputs;
  auto rows = storage::Statement::prepare((*db)->connection, "SELECT result FROM files WHERE status='done'");
  if (!rows) return outputs;
  while (rows->step().value_or(false)) {
    auto value = json::parse_value(std::string(rows->column_text(0).value_or("")));
    const json::Value* output = value ? value->find("output") : nullptr;
    if (output != nullptr && output->is_string() && output->as_string().starts_with(folder + "/"))
      outputs.push_back(output->as_string());
  }
  return outputs;
}

// One round: the photos written and synced on a fresh card, the copy or move (`keep` the sources
// or not), the cut (during it after `cut_after` files, or once it ended and the card was ejected
// when it is 0), and what the copies hold. The photos lost and the rows whose outputs the cut
// took (the history is on a third disk, which keeps what it committed), one line each.
std::string move_and_cut(const TempFolder& dir, int round, int cut_after, bool keep = false) {
  const std::string card = dir.path("card"), home = dir.path("home");
  const std::string card_image = dir.path("card.img"), home_image = dir.path("home.img");
  const std::string card_cut = dir.path("card-cut.img"), home_cut = dir.path("home-cut.img");
  fs::copy_file(dir.path("empty.img"), card_image, fs::copy_options::overwrite_existing);
  fs::copy_file(dir.path("empty.img"), home_image, fs::copy_options::overwrite_existing);
  for (const auto& [image, at] : {std::pair{card_image, card}, std::pair{home_image, home}}) {
    if (auto failed = mount_image(image, at); !failed.empty()) return failed;
  }
  std::vector<std::string> written;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string path = card + "/DCIM/100CAM/" + photo_name(i) + ".JPG";
    fs::create_directories(fs::path(path).parent_path());
    testing::write_jpeg(path, 40 + 8 * i, 30 + 4 * i);
    written.push_back(read_bytes(path));
  }
  // The card as the camera left it (its own file system only: a global sync waits for every disk).
  if (const int fd = ::open(card.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
    const int synced = ::syncfs(fd);
    ::close(fd);
    if (synced != 0) return "syncfs of the card failed";
  }
  const std::string output = home + "/Pictures/" + std::to_string(2026 + round) + "/card";
  const std::string pipeline = dir.path("pipeline.json");
  velmora::testing::write_file(
      pipeline,
      R"({"format":"jpeg","convert":true,"quality":80,"maxWidth":1920,"maxHeight":1920,"resize":true,"crop":false,)"
      R"("workers":2,)"
      R"("deleteOriginal":)" +
          std::string(keep ? "false" : "true") + R"(,"output":")" + output + R"("})");

  platform::SpawnOptions spawn{kProgram, {"--cli", "--pipeline", pipeline, "--input", card + "/DCIM"}, {}};
  spawn.env = testing::test_environment(dir.path());
  auto child = platform::spawn_process(spawn);
  if (!child) return child.error();
  platform::LineReader lines(child->take_stdout());
  int done = 0;
  bool stopped = false;
  for (std::string line; lines.read_line(line).value_or(false);) {
    if (line.find("\"output\":\"") == std::string::npos) continue;
    if (cut_after > 0 && ++done == cut_after) {
      // The moment of the cut: nothing of the program runs on while the disks are copied.
      for (const pid_t worker : testing::child_processes(child->pid())) ::kill(worker, SIGSTOP);
      ::kill(child->pid(), SIGSTOP);
      fs::copy_file(home_image, home_cut, fs::copy_options::overwrite_existing);
      fs::copy_file(card_image, card_cut, fs::copy_options::overwrite_existing);
      for (const pid_t worker : testing::child_processes(child->pid())) ::kill(worker, SIGKILL);
      (void)child->terminate();
      stopped = true;
      break;
    }
  }
  auto code = child->wait();
  if (!stopped) {
    if (!code || *code != 0) return "the move failed: " + std::to_string(code.value_or(-1));
    // Ejected: the card's file system is written out whole. The home disk is not.
    if (auto failed = unmount_folder(card); !failed.empty()) return failed;
    fs::copy_file(home_image, home_cut, fs::copy_options::overwrite_existing);
    fs::copy_file(card_image, card_cut, fs::copy_options::overwrite_existing);
  } else if (auto failed = unmount_folder(card); !failed.empty()) {
    return failed;
  }
  if (auto failed = unmount_folder(home); !failed.empty()) return failed;

  // Power back: the copies are the disks.
  for (const auto& [image, at] : {std::pair{card_cut, card}, std::pair{home_cut, home}}) {
    if (auto failed = mount_image(image, at); !failed.empty()) return failed;
  }
  std::string report;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string why = lost(card + "/DCIM/100CAM/" + photo_name(i) + ".JPG", written[i],
                                 output + "/" + photo_name(i) + "-velmora.jpeg");
    if (!why.empty()) report += "round " + std::to_string(round) + ", " + photo_name(i) + ": " + why + "\n";
  }
  for (const std::string& recorded :
       recorded_outputs(dir.path("appdata/pl.halvertin.velmora/vantaloop.sqlite3"), output)) {
    if (!fs::exists(recorded) || !engine::decode_file(recorded, engine::DecodeLimits{}))
      report +=
          "round " + std::to_string(round) + ": a done row names " + recorded + ", not whole after the cut\n";
  }
  for (const std::string& at : {card, home}) {
    if (auto failed = unmount_folder(at); !failed.empty()) report += failed + "\n";
  }
  return report;
}

// The data folder, the two mount points and an empty ext4 image that each round's disks start from.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting file systems through loop devices needs root";
    if (!fs::exists("/sbin/mkfs.ext4") || !fs::exists("/dev/loop-control"))
      GTEST_SKIP() << "no mkfs.ext4 or loop devices";
    if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
    fs::create_directories(dir.path("appdata/pl.halvertin.velmora"));
    fs::create_directories(dir.path("card"));
    fs::create_directories(dir.path("home"));
    {
      std::ofstream(dir.path("empty.img")).close();
      fs::resize_file(dir.path("empty.img"), 16 << 20);
    }
    ASSERT_EQ(shell("/sbin/mkfs.ext4 -q -F -E nodiscard " + quoted(dir.path("empty.img"))), "");
  }
  TempFolder dir;
};

TEST_F(PowerCut, NoPhotoIsLostWhenThePowerGoesDuringOrAfterAMoveFromACard) {
  auto report = velmora::testing::run_with_own_mounts(240, [&] {
    std::string all;
    for (int round = 0; round < kRounds; ++round) {
      // Even rounds cut once the card is ejected; odd ones during the move, after 1 to kPhotos - 1 files.
      const int cut_after = round % 2 == 0 ? 0 : 1 + (round / 2) % (kPhotos - 1);
      all += move_and_cut(dir, round, cut_after);
    }
    return all;
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "");
}

// The copy that keeps its sources, cut during the job: the history (on a disk of its own, which
// keeps its commits) never names an output that the outputs' disk lost.
TEST_F(PowerCut, ACopyThatKeepsItsSourcesRecordsOnlyOutputsThatOutliveTheCut) {
  auto report = velmora::testing::run_with_own_mounts(240, [&] {
    std::string all;
    for (int round = 0; round < kRounds / 2; ++round)
      all += move_and_cut(dir, round, 1 + round % (kPhotos - 1), true);
    return all;
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace velmora::app
