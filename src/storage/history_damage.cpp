#include "src/storage/history_damage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/os_error.h"
#include "src/storage/history_log.h"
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

// SQLite's URI of the file, read as immutable: no lock taken, neither log nor shared memory
// opened, so nothing beside the file is read, replayed, checkpointed or deleted.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri.append(hex);
    }
  }
  return uri + "?mode=ro&immutable=1";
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

// SQLite's first finding about the file ("ok" when there is none) in `verdict`; its result code.
int quick_check(const Connection& db, std::string& verdict) {
  return sqlite3_exec(
      db.get(), "PRAGMA quick_check(1)",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &verdict, nullptr);
}

// The database's text when SQLite reads the file alone as no database or a malformed one.
std::optional<std::string> damage_of(const std::string& path) {
  auto db =
      open_connection(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::nullopt;
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string verdict;
  const int rc = quick_check(*db, verdict);
  if (rc != SQLITE_OK) {
    if (!is_damage(rc) && !is_damage(sqlite3_extended_errcode(db->get()))) return std::nullopt;
    return db->error_text();
  }
  if (verdict == "ok") return std::nullopt;
  return "database disk image is malformed (" + verdict + ")";
}

// True when SQLite reads the file soundly through its log: a power cut during a checkpoint leaves
// a file that is whole only with it. SQLite reads copies of the two in a folder of its own, since
// a connection to the history itself may replay, checkpoint or delete the log.
bool sound_through_log(const std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  auto folder = platform::make_unique_folder(std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") +
                                             "/velmora-history-look-XXXXXX");
  if (!folder) return false;
  const std::string copy = *folder + "/history.sqlite3";
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{*folder};
  std::error_code ec;
  if (!std::filesystem::copy_file(path, copy, ec) ||
      !std::filesystem::copy_file(path + "-wal", copy + "-wal", ec)) {
    return false;
  }
  auto db = open_connection(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  std::string verdict;
  const int rc = quick_check(*db, verdict);
  return rc == SQLITE_OK && verdict == "ok";
}

HistoryLook trouble(HistoryTrouble kind, std::string subject, std::string why) {
  return HistoryLook{kind, std::move(subject), std::move(why), 0};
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
    case HistoryTrouble::kOther: break;
  }
  return "other";
}

std::string trouble_text(const HistoryLook& look) {
  if (look.trouble != HistoryTrouble::kDamaged || look.log_pages == 0) return look.why;
  return look.why + "; its log " + look.subject +
         "-wal still holds recent changes (pages: " + std::to_string(look.log_pages) +
         ") that SQLite can read through it";
}

HistoryLook look_at_history(const std::string& path) {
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
    const int log_pages = readable_log_pages(path + "-wal");
    // An empty file beside a log: SQLite would delete the log as that of no database.
    std::optional<std::string> damage =
        status->size == 0 && log_pages > 0 ? "the file is empty" : damage_of(path);
    if (damage && !(status->size > 0 && log_pages > 0 && sound_through_log(path))) {
      HistoryLook look = trouble(HistoryTrouble::kDamaged, path, *damage);
      look.log_pages = log_pages;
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
  auto opened = open_storage(path, recover);
  if (opened) return std::move(*opened);
  look = look_at_history(path);
  if (look.trouble != HistoryTrouble::kNone) return std::unexpected(std::move(look));
  if (opened.error() == sqlite3_errstr(SQLITE_FULL)) {
    return std::unexpected(trouble(HistoryTrouble::kDiskFull, folder_of(path), opened.error()));
  }
  return std::unexpected(trouble(HistoryTrouble::kOther, path, opened.error()));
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
  // The side files first: a log left under the old name would be replayed into the new history.
  for (const char* suffix : kSideSuffixes) {
    if (!name_taken(path + suffix)) continue;
    if (auto moved = move(path + suffix, aside + suffix); !moved) return std::unexpected(moved.error());
  }
  if (auto moved = move(path, aside); !moved) return std::unexpected(moved.error());
  return aside;
}

}  // namespace velmora::storage
