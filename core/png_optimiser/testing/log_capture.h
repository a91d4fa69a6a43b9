#pragma once
// Collects the log records written while it lives (every level), for tests of exact record texts.

#include <string>
#include <vector>

#include "core/log/log.h"

namespace velmora::png::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogRecord>& records() const { return records_; }
  // Records whose message is exactly `message`.
  int count(const std::string& message) const;
  bool has(const std::string& target, const std::string& message) const;

 private:
  std::vector<LogRecord> records_;
  log::Level previous_level_;
};

}  // namespace velmora::png::testing
