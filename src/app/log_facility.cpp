/*
 * Turns log calls into UTC-stamped text lines and sends them to stdout, a size-limited file, or
 * both. install_log_facility registers a sink that formats each message once, then hands the same
 * line to each enabled output. The file tracks its own size and starts over when the next record
 * would pass the limit, so older lines are discarded rather than rotated.
 */
#include "src/app/log_facility.h"

#include <cstdio>
#include <ctime>

#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/folders.h"
#include "core/platform/process_io.h"

namespace velmora::app {

namespace {

std::string_view upper_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace

std::string format_log_record(std::chrono::system_clock::time_point when, log::Level level,
                              std::string_view target, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = stamp;
  out.push_back('[');
  out.append(target);
  out.append("][");
  out.append(upper_level(level));
  out.append("] ");
  out.append(message);
  return out;
}

// Matching is case-sensitive; a missing, non-string or unlisted value, "trace" included, gives
// Info.
log::Level log_level_from_preferences(const json::Value& preferences) {
  const json::Value* v = preferences.find("logLevel");
  if (v == nullptr || !v->is_string()) return log::Level::Info;
  const std::string& s = v->as_string();
  if (s == "error") return log::Level::Error;
  if (s == "warn") return log::Level::Warn;
  if (s == "debug") return log::Level::Debug;
  return log::Level::Info;
}

LogFile::LogFile(std::string path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {
  open_file();
}

void LogFile::open_file() {
  auto fd = platform::open_file(
      path_, {.write = true, .create = true, .append = true, .follow_links = false, .mode = 0600});
  fd_ = fd ? std::move(*fd) : platform::UniqueFd();
  size_ = 0;
  if (!fd_) return;
  // Appending continues an existing file, so its current size must count toward the limit.
  if (auto status = platform::descriptor_status(fd_.get())) size_ = status->size;
}

void LogFile::append(std::string_view line) {
  std::string record(line);
  record.push_back('\n');
  std::lock_guard guard(mutex_);
  // With a limit of 100 and size 90, a 10-byte record (newline included) still fits, while 11
  // bytes starts a new file. An empty file takes a record of any size, since replacing it would
  // gain nothing.
  if (size_ > 0 && size_ + record.size() > limit_) {
    fd_.reset();
    (void)platform::remove_file(path_);
    open_file();
  }
  if (!fd_) return;
  if (platform::write_all(fd_.get(), record)) size_ += record.size();
}

void install_log_facility(const std::string& log_folder, bool to_stdout) {
  std::shared_ptr<LogFile> file;
  if (!log_folder.empty() && platform::create_folders(log_folder)) {
    file = std::make_shared<LogFile>(log_folder + "/" + std::string(kLogFileName));
  }
  // A mutex can't be copied, so copies of the lambda share this one, which also outlives this
  // function. It keeps a line and its newline together on stdout.
  auto out_mutex = std::make_shared<std::mutex>();
  log::set_sink(
      [file, out_mutex, to_stdout](log::Level level, std::string_view target, std::string_view message) {
        std::string line = format_log_record(std::chrono::system_clock::now(), level, target, message);
        if (to_stdout) {
          std::lock_guard guard(*out_mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fputc('\n', stdout);
          std::fflush(stdout);
        }
        if (file) file->append(line);
      });
}

}  // namespace velmora::app
