#include "src/jobs/event_writer.h"

#include "core/platform/process_io.h"

namespace velmora::jobs {

std::expected<void, std::string> EventWriter::write_line(const Event& event) {
  return platform::run_locked(output_, [&]() -> std::expected<void, std::string> {
    std::string line;
    write_worker_event(line, event);
    line.push_back('\n');
    return platform::write_all(fd_, line);
  });
}

void EventWriter::emit(const Event& event) {
  auto written = write_line(event);
  if (written) return;
  // Taken only after the output lock has been let go.
  (void)platform::run_locked(stored_lock_, [&]() -> std::expected<void, std::string> {
    stored_error_ = std::move(written.error());
    return {};
  });
  flags_->set_cancelled();
}

std::expected<std::optional<std::string>, std::string> EventWriter::take_stored_error() {
  return platform::run_locked(stored_lock_, [&]() -> std::expected<std::optional<std::string>, std::string> {
    return std::exchange(stored_error_, std::nullopt);
  });
}

std::expected<void, std::string> EventWriter::write_finished(const Event::Finished& finished) {
  return write_line(Event{finished});
}

}  // namespace velmora::jobs
