#pragma once
// EventWriter: the worker's only path to its standard output while files run. Each event line is
// written whole under one lock; a failed write is stored and cancels the job.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/model/event.h"
#include "core/platform/poison_lock.h"
#include "src/jobs/worker_flags.h"

namespace velmora::jobs {

class EventWriter {
 public:
  // Writes to `fd`, which must outlive the writer.
  EventWriter(int fd, std::shared_ptr<WorkerFlags> flags) : fd_(fd), flags_(std::move(flags)) {}

  // One event line (compact JSON and "\n", in one write): its number among the lines written so
  // far by emit, from 1. A failure is stored (the latest wins) and cancels the job; it gives no
  // number, and the caller carries on as if the line had been written.
  std::optional<std::uint64_t> emit(const Event& event);

  // How many lines emit has written so far.
  std::uint64_t lines_written();

  // Takes the stored failure text out (nothing when every line went through).
  std::expected<std::optional<std::string>, std::string> take_stored_error();

  // The job's last line; its failure is returned, not stored.
  std::expected<void, std::string> write_finished(const Event::Finished& finished);

 private:
  // Counts the line in lines_ when `counted`.
  std::expected<std::uint64_t, std::string> write_line(const Event& event, bool counted);

  int fd_;
  std::shared_ptr<WorkerFlags> flags_;
  platform::PoisonLock output_;
  std::uint64_t lines_ = 0;  // guarded by output_
  platform::PoisonLock stored_lock_;
  std::optional<std::string> stored_error_;  // guarded by stored_lock_
};

}  // namespace velmora::jobs
