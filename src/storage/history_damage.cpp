#include "src/storage/history_damage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/os_error.h"
#include "src/storage/history_log.h"
#include "src/storage/history_pages.h"
#include "src/storage/opening_traces.h"
#include "src/storage/read_only_opening.h"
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

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// SQLite's lock bytes of a database file (the "pending" byte, the reserved one and the shared
// range); any lock there is another process's connection.
constexpr off_t kLockBytesStart = 0x40000000;
constexpr off_t kLockBytesLength = 512;

bool held_by_another_process(const std::string& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBytesStart;
  lock.l_len = kLockBytesLength;
  return ::fcntl(opened->fd.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// SQLite's first finding in a check of every page ("ok" when there is none) in `verdict`; its
// result code. Through a log it checks the indexes against their tables too: a log written on
// another copy of the history may leave each tree whole and the two apart.
int check_every_page(const Connection& db, bool through_log, std::string& verdict) {
  return sqlite3_exec(
      db.get(), through_log ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check(1)",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &verdict, nullptr);
}

// The database's text when SQLite, reading the file through its log, finds it no database or a
// malformed one. Every page is read for `depth` kEveryPage, or at a sign of trouble.
std::optional<std::string> damage_of(const std::string& path, const HistoryLog& log, LookDepth depth) {
  auto db = open_read_only_through_log(path);
  if (!db) return std::nullopt;
  auto trees = read_schema_trees(*db);
  if (!trees) {
    if (!is_damage(trees.error())) return std::nullopt;
    return db->error_text();
  }
  if (depth == LookDepth::kOpening) {
    auto pages = HistoryPages::open(path, log);
    if (pages && !pages->first_sign(*trees)) return std::nullopt;
  }
  std::string verdict;
  const int rc = check_every_page(*db, log.pages > 0, verdict);
  if (rc != SQLITE_OK) {
    if (!is_damage(rc) && !is_damage(sqlite3_extended_errcode(db->get()))) return std::nullopt;
    return db->error_text();
  }
  if (verdict == "ok") return std::nullopt;
  return "database disk image is malformed (" + verdict + ")";
}

HistoryLook trouble(HistoryTrouble kind, std::string subject, std::string why) {
  return HistoryLook{kind, std::move(subject), std::move(why), 0, ""};
}

// A file SQLite must read and write (the history itself or one of its side files).
std::optional<HistoryLook> permission_trouble(const std::string& path, const platform::FileStatus& status,
                                              bool side) {
  const std::string what = side ? "its side file " + path : "the file";
  if (::access(path.c_str(), R_OK | W_OK) == 0) return std::nullopt;
  const int error = errno;
  if (error == EROFS)
    return trouble(HistoryTrouble::kReadOnlyFile, path, what + " is on a read-only file system");
  if (error != EACCES && error != EPERM) {
    return trouble(HistoryTrouble::kOther, path, platform::os_error_text(error));
  }
  if (status.owner != ::geteuid()) {
    return trouble(HistoryTrouble::kOtherUsers, path,
                   what + " belongs to another user (user id " + std::to_string(status.owner) +
                       ") and this user may not write it");
  }
  if (::access(path.c_str(), R_OK) != 0) {
    return trouble(HistoryTrouble::kUnreadable, path, what + " may not be read");
  }
  return trouble(HistoryTrouble::kReadOnlyFile, path, what + " is read-only");
}

std::optional<HistoryLook> type_trouble(const std::string& path, const platform::FileStatus& status) {
  switch (status.type) {
    case platform::FileType::kRegular: return std::nullopt;
    case platform::FileType::kDirectory:
      return trouble(HistoryTrouble::kFolder, path, "it is a folder, not a file");
    case platform::FileType::kFifo:
      return trouble(HistoryTrouble::kPipe, path, "it is a named pipe, not a file");
    case platform::FileType::kSocket:
      return trouble(HistoryTrouble::kSocket, path, "it is a socket, not a file");
    case platform::FileType::kCharacterDevice:
    case platform::FileType::kBlockDevice:
      return trouble(HistoryTrouble::kDevice, path, "it is a device, not a file");
    default: return trouble(HistoryTrouble::kOther, path, "it is not a file");
  }
}

// SQLite makes the history's side files (and a new history) in its folder.
HistoryLook folder_trouble(const std::string& path) {
  const std::string folder = folder_of(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    return trouble(HistoryTrouble::kReadOnlyFolder, folder,
                   "its folder " + folder + " is read-only, and SQLite keeps its side files there");
  }
  return {};
}

// Gives the file `from` the name `to`, never over a file there: in one rename that refuses a taken
// name, or where the file system has no such rename, by a second name (a hard link) and then the
// old one removed.
std::expected<void, int> take_free_name(const std::string& from, const std::string& to) {
  auto renamed = platform::rename_to_free_name(from, to);
  if (renamed || (renamed.error() != EINVAL && renamed.error() != ENOSYS && renamed.error() != EOPNOTSUPP)) {
    return renamed;
  }
  if (auto linked = platform::link_file(from, to); !linked) return linked;
  if (auto removed = platform::remove_file(from); !removed) {
    (void)platform::remove_file(to);
    return removed;
  }
  return {};
}

// The side files first: a log left under the old name would be replayed into the new history.
constexpr const char* kMovedSuffixes[] = {"-wal", "-shm", ""};

struct MoveFailure {
  int error = 0;
  std::string name;                     // the file that could not be moved
  std::vector<std::string> kept_aside;  // what could not be put back ("<name> is now <name>")
};

// Moves the history's files to `aside` and their suffixes, or puts back the ones it moved.
std::optional<MoveFailure> move_all(const std::string& path, const std::string& aside) {
  std::vector<const char*> moved;
  for (const char* suffix : kMovedSuffixes) {
    if (*suffix != '\0' && !name_taken(path + suffix)) continue;
    auto taken = take_free_name(path + suffix, aside + suffix);
    if (taken) {
      moved.push_back(suffix);
      continue;
    }
    MoveFailure failure{taken.error(), path + suffix, {}};
    for (const char* back : moved) {
      if (!take_free_name(aside + back, path + back)) {
        failure.kept_aside.push_back(path + back + " is now " + aside + back);
      }
    }
    return failure;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trouble_name(HistoryTrouble trouble) {
  switch (trouble) {
    case HistoryTrouble::kNone: return "none";
    case HistoryTrouble::kDamaged: return "damaged";
    case HistoryTrouble::kFolder: return "folder";
    case HistoryTrouble::kPipe: return "pipe";
    case HistoryTrouble::kSocket: return "socket";
    case HistoryTrouble::kDevice: return "device";
    case HistoryTrouble::kOtherUsers: return "other-user";
    case HistoryTrouble::kUnreadable: return "unreadable";
    case HistoryTrouble::kReadOnlyFile: return "read-only-file";
    case HistoryTrouble::kReadOnlyFolder: return "read-only-folder";
    case HistoryTrouble::kDiskFull: return "disk-full";
    case HistoryTrouble::kNotMoved: return "not-moved";
    case HistoryTrouble::kOther: break;
  }
  return "other";
}

std::string trouble_text(const HistoryLook& look) {
  std::string text =
      look.trouble == HistoryTrouble::kNotMoved ? "it could not be moved aside: " + look.why : look.why;
  if (look.trouble == HistoryTrouble::kDamaged && look.log_pages > 0) {
    text += "; its log " + look.subject +
            "-wal still holds recent changes (pages: " + std::to_string(look.log_pages) + ")";
  }
  if (!look.changed.empty()) text += "; " + look.changed;
  return text;
}

HistoryLook look_at_history(const std::string& path, LookDepth depth) {
  auto status = platform::file_status(path);
  if (!status) {
    // Missing: SQLite makes a new one where it may (a missing folder is its opening's to tell).
    if (status.error() == ENOENT || status.error() == ENOTDIR) return folder_trouble(path);
    return trouble(HistoryTrouble::kOther, path, platform::os_error_text(status.error()));
  }
  if (auto wrong = type_trouble(path, *status)) return *wrong;
  if (::access(path.c_str(), R_OK) != 0) {
    if (auto denied = permission_trouble(path, *status, false)) return *denied;
  }
  if (!held_by_another_process(path)) {
    const HistoryLog log = read_history_log(path + "-wal");
    // An empty file beside a log: SQLite would delete the log as that of no database. Alone,
    // SQLite makes a new database of it.
    std::optional<std::string> damage;
    if (status->size == 0) {
      if (log.pages > 0) damage = "the file is empty";
    } else {
      damage = damage_of(path, log, depth);
    }
    if (damage) {
      HistoryLook look = trouble(HistoryTrouble::kDamaged, path, *damage);
      look.log_pages = log.pages;
      return look;
    }
  }
  if (auto denied = permission_trouble(path, *status, false)) return *denied;
  for (const char* suffix : kSideSuffixes) {
    const std::string side = path + suffix;
    auto side_status = platform::file_status(side);
    if (!side_status) continue;
    if (auto wrong = type_trouble(side, *side_status)) {
      wrong->why = "its side file " + side + ": " + wrong->why;
      return *wrong;
    }
    if (auto denied = permission_trouble(side, *side_status, true)) return *denied;
  }
  return folder_trouble(path);
}

std::expected<std::shared_ptr<Storage>, HistoryLook> open_looked_at_history(const std::string& path,
                                                                            bool recover) {
  HistoryLook look = look_at_history(path);
  if (look.trouble != HistoryTrouble::kNone) return std::unexpected(std::move(look));
  const HistoryFiles before = note_history_files(path);
  auto opened = open_storage(path, recover);
  if (opened) return std::move(*opened);
  // Another process's files are its own, made or changed by it as much as by this opening.
  const std::string changed = held_by_another_process(path) ? "" : take_back_opening(path, before);
  look = look_at_history(path, LookDepth::kEveryPage);
  if (look.trouble == HistoryTrouble::kNone) {
    look = opened.error() == sqlite3_errstr(SQLITE_FULL)
               ? trouble(HistoryTrouble::kDiskFull, folder_of(path), opened.error())
               : trouble(HistoryTrouble::kOther, path, opened.error());
  }
  look.changed = changed;
  return std::unexpected(std::move(look));
}

std::expected<std::string, HistoryLook> move_history_aside(const std::string& path,
                                                           std::chrono::system_clock::time_point now) {
  const std::string stem = path + ".damaged-" + utc_stamp(now);
  for (int n = 1;; ++n) {
    const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
    bool free = true;
    for (const char* suffix : kMovedSuffixes) free = free && !name_taken(aside + suffix);
    if (!free) continue;
    auto failure = move_all(path, aside);
    if (!failure) return aside;
    // A name another process took meanwhile: the next one, once everything is back.
    if (failure->error == EEXIST && failure->kept_aside.empty()) continue;
    HistoryLook look = trouble(HistoryTrouble::kNotMoved, path,
                               failure->name + ": " + platform::os_error_text(failure->error));
    for (const std::string& kept : failure->kept_aside) {
      look.changed += (look.changed.empty() ? "" : ", ") + kept;
    }
    return std::unexpected(std::move(look));
  }
}

}  // namespace velmora::storage
