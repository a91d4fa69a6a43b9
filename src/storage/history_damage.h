#pragma once
// A history file that SQLite cannot read as a database, and moving such a file aside so that a
// new history can start in its place.

#include <chrono>
#include <expected>
#include <string>

namespace velmora::storage {

// True when the file at `path` is no database at all to SQLite, or a malformed one: what a new
// file mends. A file that is locked, unreadable, missing or on a full disk is not damaged.
bool history_is_damaged(const std::string& path);

// Renames the file at `path`, and its "-wal" and "-shm" files when there are any, to
// "<path>.damaged-<UTC date>-<time>" (with "-2", "-3"… while such a name is taken), never over an
// existing file; the new name of the history file, or the system's text.
std::expected<std::string, std::string> move_history_aside(const std::string& path,
                                                           std::chrono::system_clock::time_point now);

}  // namespace velmora::storage
