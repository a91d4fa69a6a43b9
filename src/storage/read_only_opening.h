#pragma once
// A connection that reads a database as SQLite's own opening would, through its write-ahead log,
// and writes nothing: the file and its log are opened read-only, no file is made or deleted, and
// the log's index lives in the connection's memory instead of the "-shm" file beside the database.

#include <expected>
#include <string>

#include "src/storage/sqlite.h"

namespace velmora::storage {

// Opens `path` so; SQLite's text when it cannot. Nothing is read before the first statement.
std::expected<Connection, std::string> open_read_only_through_log(const std::string& path);

}  // namespace velmora::storage
