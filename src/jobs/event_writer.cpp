/*
 * Turns events into lines and writes them to one descriptor. Both kinds of line go through
 * write_line, whose lock also guards the count. A failed emit leaves its text under a second lock
 * for take_stored_error to collect later.
 */
#include "src/jobs/event_writer.h"

#include "core/base/status_macros.h"
#include "core/platform/process_io.h"

namespace velmora::jobs {

std::expected<std::uint64_t, std::string> EventWriter::write_line(const Event& event, bool counted) {
  return platform::run_locked(output_, [&]() -> std::expected<std::uint64_t, std::string> {
    std::string line;
    write_worker_event(line, event);
    line.push_back('\n');
    VELMORA_RETURN_IF_ERROR(platform::write_all(fd_, line));
    return counted ? ++lines_ : lines_;
  });
}

std::optional<std::uint64_t> EventWriter::emit(const Event& event) {
  auto written = write_line(event, true);
  if (written) return *written;
  // Taken only after the output lock has been let go.
  (void)platform::run_locked(stored_lock_, [&]() -> std::expected<void, std::string> {
    stored_error_ = std::move(written.error());
    return {};
  });
  // Set once the text is stored, so the cancellation does not precede its reason.
  flags_->set_cancelled();
  return std::nullopt;
}

std::uint64_t EventWriter::lines_written() {
  auto count =
      platform::run_locked(output_, [&]() -> std::expected<std::uint64_t, std::string> { return lines_; });
  return count.value_or(0);
}

std::expected<std::optional<std::string>, std::string> EventWriter::take_stored_error() {
  return platform::run_locked(stored_lock_, [&]() -> std::expected<std::optional<std::string>, std::string> {
    // Emptied by the exchange: a second call gives nothing unless another emit failed.
    return std::exchange(stored_error_, std::nullopt);
  });
}

std::expected<void, std::string> EventWriter::write_finished(const Event::Finished& finished) {
  VELMORA_RETURN_IF_ERROR(write_line(Event{finished}, false));
  return {};
}

}  // namespace velmora::jobs
