#include "src/app/program.h"

#include <cstdio>

#include "core/platform/folders.h"
#include "core/platform/process.h"
#include "core/platform/quit_signals.h"
#include "src/app/cli.h"
#include "src/jobs/worker.h"
#include "src/storage/sqlite.h"

namespace velmora::app {

RunMode select_run_mode(const std::vector<std::string>& args) {
  bool worker = false;
  for (const auto& a : args) {
    if (a == "--cli") return RunMode::kCli;
    if (a == jobs::kWorkerFlag) worker = true;
  }
  return worker ? RunMode::kWorker : RunMode::kDefault;
}

int run_program(int argc, char** argv, const std::function<int(int, char**)>& default_mode) {
  // A reader that went away (`velmora --cli … | head`) or a file-size limit (`ulimit -f`) fails a
  // write with its text, in every mode; it never ends the process.
  platform::ignore_write_signals();
  storage::configure_sqlite();
  std::vector<std::string> args(argv, argv + argc);
  switch (select_run_mode(args)) {
    case RunMode::kCli: {
      args.erase(args.begin());
      watch_cli_quit_signals();
      auto result = run_cli(args, platform::process_folder_environment());
      if (!result) {
        std::string text = result.error() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }
      // Stopped by a signal: whoever started us sees it so (a shell's loop stops too).
      if (int signal = platform::received_quit_signal()) platform::end_by_signal(signal);
      return result ? 0 : 1;
    }
    case RunMode::kWorker: jobs::run_worker_mode();
    case RunMode::kDefault: break;
  }
  return default_mode(argc, argv);
}

}  // namespace velmora::app
