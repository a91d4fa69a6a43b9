/*
 * Compares the history file and its side files before and after a failed opening and undoes what
 * can be undone. note_history_files must run before the opening; its result goes to
 * take_back_opening, which deletes new files that hold nothing and words the rest as one phrase.
 * Both walk the same suffix table, so an index means the same file in each.
 */
#include "src/storage/opening_traces.h"

#include <algorithm>
#include <vector>

#include "core/platform/file_names.h"
#include "src/storage/history_log.h"

namespace velmora::storage {
namespace {

// The order fixes what each slot of HistoryFiles::status means; the empty suffix is the history
// file itself.
constexpr const char* kNames[] = {"", "-wal", "-shm", "-journal"};

std::optional<platform::FileStatus> status_of(const std::string& path) {
  auto status = platform::link_status(path);
  if (!status) return std::nullopt;
  return *status;
}

// A file replaced by another of equal size and time still differs by its id.
bool same(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.id == b.id && a.size == b.size && a.modified == b.modified;
}

// Whether a file the opening made may go: it holds nothing that anyone could want.
bool holds_nothing(const std::string& path, const char* suffix, const platform::FileStatus& status) {
  if (!status.is_regular()) return false;
  const std::string_view name = suffix;
  if (name == "-shm") return true;  // the log's index, made anew from the log
  if (name == "-wal") return read_history_log(path).pages == 0;
  return status.size == 0;
}

// Three names a, b, c become "a, b and c"; one stands alone.
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

HistoryFiles note_history_files(const std::string& path) {
  HistoryFiles files;
  for (std::size_t i = 0; i < files.status.size(); ++i) files.status[i] = status_of(path + kNames[i]);
  return files;
}

std::string take_back_opening(const std::string& path, const HistoryFiles& before) {
  std::vector<std::string> made, changed, removed;
  // The side files first: the history file goes only once nothing beside it names it.
  for (std::size_t i = before.status.size(); i-- > 0;) {
    const std::string name = path + kNames[i];
    const auto now = status_of(name);
    const auto& was = before.status[i];
    if (!was && now) {
      // A new file is reported when it holds something or when its removal fails.
      if (!holds_nothing(name, kNames[i], *now) || !platform::remove_file(name)) made.push_back(name);
    } else if (was && !now) {
      removed.push_back(name);
    } else if (was && now && !same(*was, *now)) {
      changed.push_back(name);
    }
  }
  // The loop ran from the last suffix back, so the lists are turned to put the history file first.
  for (auto* names : {&made, &changed, &removed}) std::reverse(names->begin(), names->end());
  std::vector<std::string> parts;
  if (!made.empty()) parts.push_back("made " + listed(made));
  if (!changed.empty()) parts.push_back("changed " + listed(changed));
  if (!removed.empty()) parts.push_back("removed " + listed(removed));
  if (parts.empty()) return "";
  return "the opening " + listed(parts);
}

}  // namespace velmora::storage
