#include "src/storage/history_damage.h"

#include <sqlite3.h>

#include <cerrno>
#include <ctime>

#include "core/platform/file_names.h"
#include "core/platform/file_status.h"
#include "core/platform/os_error.h"
#include "src/storage/sqlite.h"

namespace velmora::storage {
namespace {

bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The sides SQLite keeps beside a file in write-ahead mode.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm"};

bool name_taken(const std::string& path) {
  auto status = platform::link_status(path);
  return status || status.error() != ENOENT;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

}  // namespace

bool history_is_damaged(const std::string& path) {
  auto status = platform::file_status(path);
  if (!status || !status->is_regular()) return false;
  // Read and write, as the history is opened, but never created: a missing file is no damage.
  auto db = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;  // SQLite reads nothing of the file before the first statement
  std::string verdict;
  const int rc = sqlite3_exec(
      db->get(), "PRAGMA quick_check(1)",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &verdict, nullptr);
  if (rc != SQLITE_OK) return is_damage(rc) || is_damage(sqlite3_extended_errcode(db->get()));
  return verdict != "ok";
}

std::expected<std::string, std::string> move_history_aside(const std::string& path,
                                                           std::chrono::system_clock::time_point now) {
  const std::string stem = path + ".damaged-" + utc_stamp(now);
  std::string aside = stem;
  for (int n = 2;; ++n) {
    bool free = !name_taken(aside);
    for (const char* suffix : kSideSuffixes) free = free && !name_taken(aside + suffix);
    if (free) break;
    aside = stem + "-" + std::to_string(n);
  }
  // A second name first, then the old one goes: a name that another process took meanwhile is
  // never replaced (the link fails instead).
  auto move = [](const std::string& from, const std::string& to) -> std::expected<void, std::string> {
    if (auto linked = platform::link_file(from, to); !linked) {
      return std::unexpected(from + ": " + platform::os_error_text(linked.error()));
    }
    if (auto removed = platform::remove_file(from); !removed) {
      return std::unexpected(from + ": " + platform::os_error_text(removed.error()));
    }
    return {};
  };
  if (auto moved = move(path, aside); !moved) return std::unexpected(moved.error());
  for (const char* suffix : kSideSuffixes) {
    if (!name_taken(path + suffix)) continue;
    if (auto moved = move(path + suffix, aside + suffix); !moved) return std::unexpected(moved.error());
  }
  return aside;
}

}  // namespace velmora::storage
