#pragma once
// What a history's write-ahead log ("-wal") still holds that SQLite would read through it, read
// from the file's bytes alone: the log is never opened by SQLite (which could replay or delete it).

#include <string>

namespace velmora::storage {

// The number of pages in the log's committed transactions that SQLite would take from it (frames
// whose salts and running checksums hold, up to the last commit); 0 for a missing, empty or
// garbage log, or one that cannot be read.
int readable_log_pages(const std::string& log_path);

}  // namespace velmora::storage
