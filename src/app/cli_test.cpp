/*
 * Checks, inside the test process, the steps that come before a command-line job: choosing the run
 * mode, scanning the arguments and reading the pipeline file. The mode is chosen from the full
 * argument list with the program path in front, while the scanner gets the list without it. No job
 * is started, so the cases need neither a data folder nor a worker, and just the file reading
 * touches the disk.
 */
#include "src/app/cli.h"

#include <gtest/gtest.h>

#include "src/app/program.h"
#include "src/app/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Flags are matched whole and with their case, at any place after the program path. --cli beats
// the worker flag in either order.
TEST(RunModeTest, CliWinsAndOnlyExactFlagsCount) {
  const std::pair<std::vector<std::string>, RunMode> cases[] = {
      {{"velmora"}, RunMode::kDefault},
      {{"velmora", "--CLI"}, RunMode::kDefault},
      {{"velmora", "-cli"}, RunMode::kDefault},
      {{"velmora", "--cli=1"}, RunMode::kDefault},
      {{"velmora", "a", "b", "--cli"}, RunMode::kCli},
      {{"velmora", "--velmora-worker"}, RunMode::kWorker},
      {{"velmora", "--velmora-worker", "--cli"}, RunMode::kCli},
      {{"velmora", "--cli", "--velmora-worker"}, RunMode::kCli},
      {{"velmora", "--unknown"}, RunMode::kDefault},
  };
  for (const auto& [args, mode] : cases) EXPECT_EQ(select_run_mode(args), mode) << args.back();
}

// One scan and its expected outcome. When `error` is set, the fields after it are not compared.
struct ScanCase {
  std::vector<std::string> args;
  std::string error;  // empty: accepted
  std::vector<std::string> inputs;
  std::optional<std::string> pipeline;
  bool dry_run = false;
  bool help = false;
};

TEST(CliArgumentsTest, ScanRules) {
  // An option that takes a value takes the next argument as it is, so "--input --dry-run" names an
  // input and leaves the dry run off. A repeated --pipeline replaces the earlier value, or clears
  // it when nothing follows; repeated inputs are all kept.
  const ScanCase cases[] = {
      {{"--cli"}, "", {}, std::nullopt},
      {{"--help", "--bogus"}, "", {}, std::nullopt, false, true},
      {{"--bogus", "--help"}, "Unknown argument: --bogus"},
      {{"--velmora-worker"}, "Unknown argument: --velmora-worker"},
      {{"--input=a.jpg"}, "Unknown argument: --input=a.jpg"},
      {{"-i"}, "Unknown argument: -i"},
      {{""}, "Unknown argument: "},
      {{"--input"}, "Missing input"},
      {{"--pipeline", "a.json", "--pipeline", "b.json"}, "", {}, "b.json"},
      {{"--pipeline", "a.json", "--pipeline"}, "", {}, std::nullopt},
      {{"--input", "--dry-run"}, "", {"--dry-run"}, std::nullopt, false},
      {{"--input", "a.jpg", "--input", "a.jpg", "--dry-run", "--cli"},
       "",
       {"a.jpg", "a.jpg"},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    auto scanned = parse_cli_arguments(c.args);
    std::string label = c.args.empty() ? "" : c.args.front();
    if (!c.error.empty()) {
      ASSERT_FALSE(scanned.has_value()) << label;
      EXPECT_EQ(scanned.error(), c.error);
      // A refused scan holds no arguments to compare.
      continue;
    }
    ASSERT_TRUE(scanned.has_value()) << label << ": " << scanned.error();
    EXPECT_EQ(scanned->inputs, c.inputs) << label;
    EXPECT_EQ(scanned->pipeline, c.pipeline) << label;
    EXPECT_EQ(scanned->dryRun, c.dry_run) << label;
    EXPECT_EQ(scanned->help, c.help) << label;
  }
}

TEST(CliArgumentsTest, PipelineFileReadStopsOneBytePastTheLimit) {
  TempFolder dir;
  write_file(dir.path("exact.json"), std::string(kPipelineFileLimit, ' '));
  write_file(dir.path("over.json"), std::string(kPipelineFileLimit + 1, ' '));
  // The limit itself is still accepted; the first refused size is one byte above it.
  EXPECT_EQ(read_pipeline_file(dir.path("exact.json")).value().size(), kPipelineFileLimit);
  EXPECT_EQ(read_pipeline_file(dir.path("over.json")).error(), "Pipeline file exceeds 1 MB");
  // An endless source ends at the limit instead of filling memory.
  EXPECT_EQ(read_pipeline_file("/dev/zero").error(), "Pipeline file exceeds 1 MB");
  EXPECT_EQ(read_pipeline_file(dir.path("missing.json")).error(), "No such file or directory (os error 2)");
  // Linux lets a folder be opened for reading and fails at the read, so this covers an error after
  // a successful open.
  EXPECT_EQ(read_pipeline_file(dir.path()).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmora::app
