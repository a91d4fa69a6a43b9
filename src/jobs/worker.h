#pragma once
// run_worker: the whole life of a worker process after the program entry has seen its flag.
// It reads one request from standard input, checks it, runs one task per path on a pool and
// writes the finished event as its last line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/process_io.h"
#include "src/jobs/file_export.h"
#include "src/jobs/messages.h"

namespace velmora::jobs {

inline constexpr std::string_view kWorkerFlag = "--velmora-worker";
inline constexpr std::string_view kPriorityVariable = "VELMORA_PRIORITY";
// Set by a host that records every result line in a history and says so for each: the history
// file (empty when there is none to read).
inline constexpr std::string_view kHistoryVariable = "VELMORA_HISTORY";

// Where a worker reads, writes and processes; the defaults are the process's own.
struct WorkerIo {
  platform::UniqueFd input;             // request and control lines; owned by the control reader
  int output = 1;                       // event lines; must stay open until run_worker returns
  ProcessImageFile process;             // the image engine
  std::uint64_t cores = 0;              // logical processors
  std::optional<std::string> priority;  // the value of VELMORA_PRIORITY, when set
  // The value of VELMORA_HISTORY, when set: the host's "recorded" words then come for every
  // result line, and a worker whose host has gone keeps only the outputs on record.
  std::optional<std::string> history;
  // SIGTERM, SIGHUP and SIGINT stop the worker at once (WorkerStop); the process's own worker
  // only, since the watch holds for the whole process.
  bool stop_on_signals = false;
};

// Standard input and output, the engine, the processor count, VELMORA_PRIORITY and
// VELMORA_HISTORY; stopped by the quit signals.
WorkerIo process_worker_io();

// Nothing once the finished event is written (exit code 0). An error text when no job could be
// started or the finished event could not be written: the entry then writes a finished event
// with it (write_finished_event) and exits 1. The control reader is never joined: the process
// ends with _exit after this returns.
std::expected<void, std::string> run_worker(WorkerIo io);
std::expected<void, std::string> run_worker();

// The entry of worker mode: run_worker, the failure line when it fails, then _exit.
[[noreturn]] void run_worker_mode(WorkerIo io);
[[noreturn]] void run_worker_mode();

}  // namespace velmora::jobs
