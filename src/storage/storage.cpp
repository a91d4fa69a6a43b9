#include "src/storage/storage.h"

#include <string>
#include <vector>

#include "core/base/status_macros.h"
#include "src/storage/abandoned_jobs.h"
#include "src/storage/job_summaries.h"
#include "src/storage/seen_marker_table.h"
#include "src/storage/transaction.h"
#include "src/storage/unfinished_work.h"

namespace velmora::storage {
namespace {

// The later columns are never in the CREATE statement: new files get them from the
// migration below, exactly like old ones.
constexpr char kSchemaBatch[] =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;\n   "
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);\n   "
    "CREATE TABLE IF NOT EXISTS jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL);\n   "
    "CREATE TABLE IF NOT EXISTS files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,"
    "original TEXT NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path));\n   ";
static_assert(sizeof(kSchemaBatch) - 1 == 492);

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

std::expected<std::string, std::string> read_column_name(const Statement& statement) {
  VELMORA_TRY(auto name, statement.column_text(1));
  return std::string(name);
}

std::expected<std::vector<std::string>, std::string> job_columns(const Connection& db) {
  VELMORA_TRY(auto statement, Statement::prepare(db, "PRAGMA table_info(jobs)"));
  return read_rows(statement, read_column_name);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// In the order they came; each is added where missing.
struct LaterColumn {
  const char* name;
  const char* definition;
};
constexpr LaterColumn kLaterColumns[] = {
    {"title", "TEXT NOT NULL DEFAULT ''"},        {"notes", "TEXT NOT NULL DEFAULT ''"},
    {"error", "TEXT NOT NULL DEFAULT ''"},        {"finished_at", "TEXT NOT NULL DEFAULT ''"},
    {"worker_pid", "INTEGER NOT NULL DEFAULT 0"}, {"host_pid", "INTEGER NOT NULL DEFAULT 0"},
    {"host_start", "TEXT NOT NULL DEFAULT ''"},
};

std::expected<void, std::string> add_missing_columns(Connection& db, const std::vector<std::string>& names) {
  for (const auto& column : kLaterColumns) {
    if (contains(names, column.name)) continue;
    std::string sql = std::string("ALTER TABLE jobs ADD COLUMN ") + column.name + " " + column.definition;
    VELMORA_RETURN_IF_ERROR(db.exec(sql.c_str()));
  }
  return {};
}

std::expected<void, std::string> migrate(Connection& db) {
  VELMORA_TRY(auto names, job_columns(db));
  bool complete = true;
  for (const auto& column : kLaterColumns) complete = complete && contains(names, column.name);
  if (complete) return {};
  // Another process opening the file may be adding the same columns: they are looked up again
  // under the write lock, which it waits for.
  return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
    VELMORA_TRY(auto now, job_columns(db));
    return add_missing_columns(db, now);
  });
}

}  // namespace

std::string database_file(Storage& storage) {
  const char* file = sqlite3_db_filename(storage.connection.get(), "main");
  return file != nullptr ? std::string(file) : std::string();
}

std::expected<std::shared_ptr<Storage>, std::string> open_storage(std::string_view path, bool recover) {
  VELMORA_TRY(auto db, open_connection(path, kOpenFlags));
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(db.error_text());
  VELMORA_RETURN_IF_ERROR(db.exec_waiting(kSchemaBatch, kBusyTimeoutMs));
  VELMORA_RETURN_IF_ERROR(migrate(db));
  VELMORA_RETURN_IF_ERROR(install_unfinished_work(db));
  if (recover) {
    VELMORA_RETURN_IF_ERROR(mark_abandoned_jobs(db));
  }
  VELMORA_RETURN_IF_ERROR(install_seen_markers(db));
  // Without them (no room on the disk for even their empty tables) the history is read from
  // its rows alone; a later opening lays them down.
  (void)install_job_summaries(db);
  VELMORA_RETURN_IF_ERROR(fit_cache_to_summaries(db));
  VELMORA_RETURN_IF_ERROR(db.exec("PRAGMA user_version=2"));
  auto storage = std::make_shared<Storage>();
  storage->connection = std::move(db);
  return storage;
}

}  // namespace velmora::storage
