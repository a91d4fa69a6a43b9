#pragma once
// What keeps a history file from being opened, found by looking without writing to it or to its
// side files; and moving a damaged file aside, with its side files, so that a new history can
// start in its place.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "src/storage/storage.h"

namespace velmora::storage {

enum class HistoryTrouble {
  kNone,     // missing (a new one is made), or a database SQLite can read
  kDamaged,  // the file itself is no database to SQLite, or a malformed one
  kFolder,   // the name is a folder, a named pipe, a socket or a device: no file
  kPipe,
  kSocket,
  kDevice,
  kOtherUsers,      // another user's file (or side file) this user may not read or write
  kUnreadable,      // the user's own file without read permission
  kReadOnlyFile,    // the user's own file (or side file) without write permission
  kReadOnlyFolder,  // the folder takes no new files, and SQLite makes its side files there
  kDiskFull,        // seen only when an opening fails
  kNotMoved,        // moving a damaged file aside failed: `why` is the system's text
  kOther,           // any other failure: `why` is the system's text
};

struct HistoryLook {
  HistoryTrouble trouble = HistoryTrouble::kNone;
  std::string subject;  // what the trouble is with: the file, a side file or the folder
  std::string why;      // in English, for standard error
  // kDamaged: the pages of committed changes its "-wal" still holds.
  int log_pages = 0;
  // In English, what the attempt left other than it was (files the opening made and could not
  // take away, a side file moved aside and not put back); empty when nothing.
  std::string changed;
};

// A short English name of the trouble ("damaged", "folder", "read-only-file"…), for the question.
std::string_view trouble_name(HistoryTrouble trouble);

// `why`, what a damaged history's log still holds and what was changed: the text for standard
// error.
std::string trouble_text(const HistoryLook& look);

// How much of the history SQLite reads in a look.
enum class LookDepth {
  // What SQLite's own opening reads (the header and the schema, through the log) and the first
  // page of every tree; every page only where a sign of trouble shows in them or in the log.
  kOpening,
  kEveryPage,
};

// Looks at the history at `path` without writing to it or its side files: its type and
// permissions, and then SQLite reads the file through its log, both opened read-only. A file
// that another process holds open is never called damaged: what it reads may be half written.
HistoryLook look_at_history(const std::string& path, LookDepth depth = LookDepth::kOpening);

// open_storage after the look: a history with any trouble is not opened (never for writing: a
// connection that closes may checkpoint the log into a damaged file and delete it). An opening
// that fails is looked at again, every page, for its reason (a full disk shows only then); the
// files it made beside the history are taken away again where they hold nothing.
std::expected<std::shared_ptr<Storage>, HistoryLook> open_looked_at_history(const std::string& path,
                                                                            bool recover);

// Renames the file at `path`, and its "-wal" and "-shm" files when there are any, to
// "<path>.damaged-<UTC date>-<time>" (with "-2", "-3"… while any of the three names is taken),
// never over an existing file, and puts back what it moved when a later one fails; the new name
// of the history file, or kNotMoved with the system's text.
std::expected<std::string, HistoryLook> move_history_aside(const std::string& path,
                                                           std::chrono::system_clock::time_point now);

}  // namespace velmora::storage
