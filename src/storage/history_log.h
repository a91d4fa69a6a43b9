#pragma once
// What a history's write-ahead log ("-wal") holds that SQLite would read through it, read from
// the log's bytes alone: the log is never opened by SQLite here (which could replay or delete it).

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::storage {

struct HistoryLog {
  std::uint32_t page_size = 0;
  // The frames of its committed transactions that SQLite would take from it (salts and running
  // checksums hold, up to the last commit); 0 for a missing, empty or garbage log.
  int pages = 0;
  std::uint32_t database_pages = 0;  // the database's size in pages after the last commit
  // Of each page it holds, where the last committed copy's bytes begin in the log.
  std::unordered_map<std::uint32_t, std::uint64_t> latest;
  // The database headers (the first 100 bytes of page 1) of its committed copies of page 1.
  std::vector<std::array<unsigned char, 100>> headers;
};

// The log at `log_path`; an empty one when it is missing, garbage or cannot be read.
HistoryLog read_history_log(const std::string& log_path);

}  // namespace velmora::storage
