/*
 * Redirects the process-wide log sink into a vector while the object lives. The destructor clears
 * the sink instead of reinstating an earlier one, so captures must not be nested.
 */
#include "core/png_optimiser/testing/log_capture.h"

namespace velmora::png::testing {

LogCapture::LogCapture() : previous_level_(log::max_level()) {
  log::set_max_level(log::Level::Trace);
  // The sink holds this, so it has to be removed before the object goes away. The views are copied
  // into strings to outlast the call.
  log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
    records_.push_back({level, std::string(target), std::string(message)});
  });
}

LogCapture::~LogCapture() {
  log::set_sink(nullptr);
  log::set_max_level(previous_level_);
}

int LogCapture::count(const std::string& message) const {
  int n = 0;
  for (const auto& r : records_) n += r.message == message;
  return n;
}

bool LogCapture::has(const std::string& target, const std::string& message) const {
  for (const auto& r : records_) {
    if (r.target == target && r.message == message) return true;
  }
  return false;
}

}  // namespace velmora::png::testing
