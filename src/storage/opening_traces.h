#pragma once
// What an opening of the history that failed left beside it: the files it made are taken away
// again where they hold nothing, and what else is not as it was is told.

#include <array>
#include <optional>
#include <string>

#include "core/platform/file_status.h"

namespace velmora::storage {

// The history file and the side files SQLite may make ("-wal", "-shm", "-journal"), as they are
// before an opening.
struct HistoryFiles {
  std::array<std::optional<platform::FileStatus>, 4> status;
};

HistoryFiles note_history_files(const std::string& path);

// After an opening that failed, with no other process at the history: removes each file that was
// not there before and holds nothing (an empty file, a log without a committed change, the log's
// index). In English, what is still not as `before` ("the opening made …, changed …"); empty when
// everything is.
std::string take_back_opening(const std::string& path, const HistoryFiles& before);

}  // namespace velmora::storage
