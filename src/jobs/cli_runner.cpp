#include "src/jobs/cli_runner.h"

#include <cstdio>

#include "core/base/status_macros.h"
#include "core/model/event.h"
#include "core/model/request.h"
#include "core/platform/process.h"
#include "src/jobs/messages.h"
#include "src/jobs/worker.h"
#include "src/jobs/worker_input.h"
#include "src/jobs/worker_temporaries.h"
#include "src/storage/jobs.h"

namespace velmora::jobs {
namespace {

void echo_to_stdout(std::string_view line) {
  // After a failed write (a reader that went away) the echo stops; the job runs to its end.
  if (std::ferror(stdout)) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::expected<void, std::string> run_worker_for_cli(const std::vector<std::string>& paths,
                                                    const Pipeline& pipeline, storage::Storage& storage,
                                                    std::int64_t job_id, const CliWorkerOptions& options) {
  const std::string program =
      options.program.empty() ? std::string(platform::kRunningExecutable) : options.program;
  VELMORA_TRY(auto child, platform::spawn_process(
                              {program, {std::string(kWorkerFlag)}, {}, platform::ChildStderr::kInherit}));
  // Kept open until the worker has ended: its end would cancel the job.
  platform::UniqueFd input = child.take_stdin();
  if (!input) return std::unexpected(std::string(kCliNoStdin));
  std::string request;
  write_worker_request(request, Request{paths, pipeline});
  request.push_back('\n');
  VELMORA_RETURN_IF_ERROR(platform::write_all(input.get(), request));
  platform::UniqueFd out = child.take_stdout();
  if (!out) return std::unexpected(std::string(kCliNoStdout));

  const auto& echo = options.echo ? options.echo : echo_to_stdout;
  platform::LineReader reader(std::move(out), 8192);
  std::uint64_t failed = 0;
  bool finished_seen = false;
  for (;;) {
    VELMORA_TRY(auto line, read_text_line(reader));
    if (!line) break;
    VELMORA_TRY(auto event, read_worker_event(*line));
    if (auto* finished = std::get_if<Event::Finished>(&event.value)) {
      if (finished->cancelled) return std::unexpected(std::string(kCliCancelled));
      if (finished->error) return std::unexpected(std::move(*finished->error));
      finished_seen = true;
    } else {
      const ResultEntry& entry = std::get<Event::Result>(event.value).entry;
      if (entry.error) ++failed;
      VELMORA_RETURN_IF_ERROR(storage::record_file_result(storage, job_id, entry));
    }
    echo(*line);
  }
  const platform::ProcessId pid = child.pid();
  VELMORA_TRY(auto code, child.wait());
  input.reset();
  if (code != 0 || !finished_seen) {
    remove_worker_temporaries(pipeline, pid);
    return std::unexpected(std::string(kCliWorkerIncomplete));
  }
  if (failed > 0) {
    return std::unexpected(cli_files_failed(failed, job_id));
  }
  return {};
}

}  // namespace velmora::jobs
