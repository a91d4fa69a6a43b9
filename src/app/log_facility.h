#pragma once
// The program's log facility: every record of core/log goes to standard output and to one file
// "Velmora.log" in the log folder, which is deleted and begun anew before it would pass
// 1,000,000 bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/log/log.h"
#include "core/platform/process_io.h"

namespace velmora::app {

inline constexpr std::string_view kLogFileName = "Velmora.log";
inline constexpr std::uint64_t kLogFileLimit = 1'000'000;

// "[2026-01-31][09:05:07][target][INFO] message" in UTC, without a line end.
std::string format_log_record(std::chrono::system_clock::time_point when, log::Level level,
                              std::string_view target, std::string_view message);

// The level that the preference logLevel selects: "error", "warn", "debug" exactly, else info
// (also for a missing member or one that is not a text).
log::Level log_level_from_preferences(const json::Value& preferences);

// One log file kept below a size limit. Writes are whole lines; thread-safe.
class LogFile {
 public:
  LogFile(std::string path, std::uint64_t limit = kLogFileLimit);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `line` and "\n". A non-empty file that the line would take past the limit is deleted
  // first. Failures are dropped: logging never stops the program.
  void append(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  void open_file();

  std::mutex mutex_;
  std::string path_;
  std::uint64_t limit_;
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Installs the sink of core/log: records to standard output (when `to_stdout`) and, when
// `log_folder` is not empty, to its "Velmora.log" (the folder is created). The facility itself
// records every level; the filter stays as core/log has it until the preferences set it.
void install_log_facility(const std::string& log_folder, bool to_stdout);

}  // namespace velmora::app
