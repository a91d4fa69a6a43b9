#include "src/app/cli.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/base/status_macros.h"
#include "core/engine/collect.h"
#include "core/engine/messages.h"
#include "core/json/parse.h"
#include "core/model/pipeline.h"
#include "core/platform/file_open.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"
#include "core/platform/quit_signals.h"
#include "src/app/messages.h"
#include "src/jobs/cli_runner.h"
#include "src/jobs/output_folder.h"
#include "src/jobs/quit_jobs.h"
#include "src/storage/history_damage.h"
#include "src/storage/jobs.h"
#include "src/storage/space_reserve.h"
#include "src/storage/storage.h"

namespace velmora::app {

std::expected<CliArguments, std::string> parse_cli_arguments(const std::vector<std::string>& args) {
  CliArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--cli") continue;
    if (a == "--help") {
      out.help = true;
      return out;
    }
    if (a == "--input") {
      if (i + 1 >= args.size()) return std::unexpected(std::string(kMissingInput));
      out.inputs.push_back(args[++i]);
    } else if (a == "--pipeline") {
      if (i + 1 >= args.size()) {
        out.pipeline.reset();
        break;
      }
      out.pipeline = args[++i];
    } else if (a == "--dry-run") {
      out.dryRun = true;
    } else {
      return std::unexpected(unknown_argument(a));
    }
  }
  return out;
}

std::expected<std::string, std::string> read_pipeline_file(const std::string& path) {
  auto fd = platform::open_file(path, {});
  if (!fd) return std::unexpected(platform::os_error_text(fd.error()));
  VELMORA_TRY(auto content, platform::read_to_end(fd->get(), kPipelineFileLimit + 1));
  if (content.size() > kPipelineFileLimit) return std::unexpected(std::string(kPipelineFileTooLarge));
  return content;
}

namespace {

// What a quit signal finds of the mode's run.
struct CliQuit {
  std::mutex mutex;
  bool job = false;  // guarded by mutex: a job row exists from here on
  jobs::AppState state;
};

CliQuit& cli_quit() {
  static CliQuit* quit = new CliQuit;  // used until the process ends, never destroyed
  return *quit;
}

void quit_cli(int signal) {
  CliQuit& quit = cli_quit();
  {
    std::lock_guard lock(quit.mutex);
    if (!quit.job) platform::end_by_signal(signal);  // nothing to record yet
  }
  jobs::quit_jobs(quit.state);
}

std::expected<void, std::string> write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(platform::os_error_text(errno));
  }
  return {};
}

// Records the job's end: its error first, when there is one, then its status. A job whose error
// cannot be stored is still ended.
std::expected<void, std::string> end_job(storage::Storage& db, std::int64_t id, const std::string& status,
                                         const std::expected<void, std::string>& outcome) {
  std::expected<void, std::string> stored;
  if (status == "error") stored = storage::set_job_error(db, id, outcome.error());
  VELMORA_RETURN_IF_ERROR(storage::finish_job(db, id, status));
  return stored;
}

// Steps from the open database on; the handle is closed by the caller's scope.
std::expected<void, std::string> run_job(storage::Storage& db, const std::string& data_folder,
                                         const std::vector<std::string>& paths, const Pipeline& pipeline,
                                         jobs::CliWorker& worker) {
  CliQuit& quit = cli_quit();
  // Kept back from the job, so that a history whose disk fills up still takes the job's end.
  storage::SpaceReserve reserve = storage::SpaceReserve::take(data_folder, storage::kJobEndReserveBytes);
  std::int64_t id = 0;
  {
    std::lock_guard lock(quit.mutex);
    VELMORA_TRY(id, storage::create_job(db, paths, pipeline_to_value(pipeline), engine::collect_images));
    quit.job = true;
  }
  auto outcome = jobs::run_worker_for_cli(worker, paths, pipeline, db, id);
  std::string status = "completed";
  if (!outcome) {
    const bool stopped = outcome.error() == jobs::kCliCancelled || outcome.error() == jobs::kProgramEnding;
    if (stopped && platform::received_quit_signal() != 0) {
      // Stopped by a quit signal: what ran is recorded, the rest is cancelled.
      outcome = std::unexpected(std::string(jobs::kCliCancelled));
      status = "cancelled";
    } else {
      status = "error";
    }
  }
  auto ended = end_job(db, id, status, outcome);
  if (!ended && reserve.release()) {
    (void)storage::give_back_log_space(db);
    ended = end_job(db, id, status, outcome);
  }
  VELMORA_RETURN_IF_ERROR(ended);
  return outcome;
}

std::string why_left_out(engine::LeftOutWhy why) {
  switch (why) {
    case engine::LeftOutWhy::NameNotUtf8: return "its " + std::string(engine::kNameNotUtf8);
    case engine::LeftOutWhy::NameHoldsNul: return "its " + std::string(engine::kNameHoldsNul);
    case engine::LeftOutWhy::Empty: return std::string(kLeftOutEmpty);
    case engine::LeftOutWhy::NotAnImage: return std::string(kLeftOutNotAnImage);
    case engine::LeftOutWhy::Animated: return std::string(kLeftOutAnimated);
  }
  return std::string(kLeftOutNotAnImage);
}

// The images of the inputs; each file left out with a word is told on standard error.
std::expected<std::vector<std::string>, std::string> image_paths(const std::vector<std::string>& inputs) {
  std::vector<engine::LeftOutFile> told;
  VELMORA_TRY(auto images, engine::collect_images_leaving_out(inputs, nullptr, &told));
  for (const auto& left : told) {
    const std::string line = left_out_line(left.path, why_left_out(left.why)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (images.empty()) return std::unexpected(std::string(kNoSupportedImages));
  std::vector<std::string> paths;
  paths.reserve(images.size());
  for (auto& image : images) paths.push_back(std::move(image.path));
  return paths;
}

// SQLite's text names no file: the history's path goes with it. The mode does not create the data
// folder (the window does at its first start), so a user who runs it first learns which to make.
std::string explain_open_failure(const std::string& error, const std::string& data_folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(data_folder, ec)) {
    return history_cannot_be_opened(data_folder + "/" + std::string(storage::kDatabaseFileName), error);
  }
  return error + ": the data folder " + data_folder +
         " does not exist; start the window once, or create it with mkdir -p " + data_folder;
}

}  // namespace

std::expected<void, std::string> run_cli(const std::vector<std::string>& args,
                                         const platform::FolderEnvironment& env) {
  VELMORA_TRY(auto parsed, parse_cli_arguments(args));
  if (parsed.help) return write_stdout(kCliUsage);

  auto data_folder = platform::application_data_folder(env);
  if (!data_folder) return std::unexpected(std::string(kAppDataUnavailable));
  if (!parsed.pipeline) return std::unexpected(std::string(kMissingPipeline));
  VELMORA_TRY(auto content, read_pipeline_file(*parsed.pipeline));
  VELMORA_TRY(auto pipeline, read_pipeline_bytes(content));
  // A folder named only by blanks is no folder the user meant.
  if (jobs::trim_white_space(pipeline.output).empty())
    return std::unexpected(std::string(kSetExplicitOutput));

  VELMORA_TRY(auto paths, image_paths(parsed.inputs));

  if (parsed.dryRun) {
    json::Array listed;
    for (const auto& p : paths) listed.emplace_back(p);
    json::Object line;
    line.insert("dryRun", true);
    line.insert("inputCount", paths.size());
    line.insert("paths", std::move(listed));
    line.insert("pipeline", pipeline_to_value(pipeline));
    return write_stdout(json::to_text(json::Value(std::move(line))) + "\n");
  }

  // Started first, it starts up while the history is opened and the job is written (mostly waits
  // for the disk), and reads its request only once the job is recorded.
  const std::string history = *data_folder + "/" + std::string(storage::kDatabaseFileName);
  jobs::CliWorker worker({.state = &cli_quit().state, .history_file = history});
  // Looked at first: a damaged history is left as it is, its log too. Its own earlier jobs that
  // nobody runs any more become interrupted, as at the window's start.
  auto db = storage::open_looked_at_history(history, true);
  if (!db) return std::unexpected(explain_open_failure(storage::trouble_text(db.error()), *data_folder));
  return run_job(**db, *data_folder, paths, pipeline, worker);
}

void watch_cli_quit_signals() {
  // Without the watch a signal ends the mode as it did before, leaving its job 'running'.
  (void)platform::watch_quit_signals(quit_cli);
}

}  // namespace velmora::app
