/*
 * Wraps SQLite handles in owning objects and turns failing result codes into error strings. A
 * Connection comes from open_connection, which screens the path and turns on extended result
 * codes; a Statement is then prepared on it, bound, stepped and read column by column. Statements
 * keep the raw connection handle because SQLite holds its error message per connection, so the
 * text must be fetched before another call replaces it. Text and blob readers return views into
 * the current row, which must be copied before the statement is stepped, reset or destroyed.
 */
#include "src/storage/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "core/base/status_macros.h"
#include "core/json/utf8.h"
#include "src/storage/messages.h"

namespace velmora::storage {

namespace {

// SQLite's text for the failure just reported, or `message` when given. A write that failed for
// want of room on the disk where SQLite names only an I/O error (the side files of the log, at
// the opening) is told as the full disk it is.
std::string failure_text(sqlite3* db, const char* message) {
  // The low byte of an extended code is its primary code, so the mask catches every kind of I/O
  // error: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR.
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR) {
    const int system = sqlite3_system_errno(db);
    if (system == ENOSPC || system == EDQUOT) return sqlite3_errstr(SQLITE_FULL);
  }
  if (message == nullptr) message = sqlite3_errmsg(db);
  return message != nullptr ? std::string(message) : std::string(kUnknownDatabaseError);
}

}  // namespace

std::string storage_error_text(sqlite3* db) {
  // SQLite leaves the handle null when it cannot allocate one, so there is no connection to ask
  // for a message.
  if (db == nullptr) return std::string(kOutOfMemory);
  return failure_text(db, nullptr);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // A moved-from connection holds null, which SQLite ignores here. If statements are still open,
  // the v2 call puts off the real close until the last of them is finalised.
  sqlite3_close_v2(db_);
}

std::string Connection::error_text() const {
  return storage_error_text(db_);
}

std::expected<void, std::string> Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The text is copied before the next line frees the buffer that message points to.
  std::string text = failure_text(db_, message);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> Connection::exec_waiting(const char* sql, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  const char* next = sql;
  while (*next != '\0') {
    // The deadline starts afresh for each statement, so a batch may take longer than wait_ms in
    // total. Pauses between tries run 1, 2, 4, 8, 16 and then 20 ms.
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = next;
      int rc = sqlite3_prepare_v2(db_, next, -1, &stmt, &tail);
      // Blank text or a comment compiles to no statement with SQLITE_OK; the loop then just moves
      // on to tail, which is how trailing spaces in a batch are passed over.
      if (rc == SQLITE_OK && stmt != nullptr) {
        do {
          rc = sqlite3_step(stmt);
        } while (rc == SQLITE_ROW);
      }
      // The failed attempt is finalised before any pause, so it holds no locks while waiting; its
      // error message stays readable on the connection.
      sqlite3_finalize(stmt);
      if (rc == SQLITE_OK || rc == SQLITE_DONE) {
        next = tail;
        break;
      }
      if ((rc & 0xff) != SQLITE_BUSY || Clock::now() >= until) return std::unexpected(error_text());
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  return {};
}

void configure_sqlite() {
  // SQLite counts every allocation under one lock of the whole process unless told not to; the
  // history's threads (the page's reads, the upkeep's sealing, jobs and watch folders) would take
  // turns at it. Nothing here reads the counts.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

std::expected<Connection, std::string> open_connection(std::string_view path, int flags) {
  configure_sqlite();
  // SQLite takes the path as a C string and would stop at the NUL, opening a different file from
  // the one named.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kDatabasePathHasNul));
  }
  if (!json::is_valid_utf8(path)) return std::unexpected(std::string(kDatabasePathNotUtf8));
  std::string owned(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
  // Ownership is taken before the result is checked, because a failed open usually still yields a
  // handle that must be closed.
  Connection connection(db);
  if (rc != SQLITE_OK) return std::unexpected(storage_error_text(db));
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

std::expected<Statement, std::string> Statement::prepare(const Connection& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db.error_text());
  }
  // Empty or comment-only SQL succeeds without a statement, which is reported here so that a
  // Statement starts out with a real handle.
  if (stmt == nullptr) return std::unexpected(std::string(kNoStatement));
  return Statement(db.get(), stmt);
}

std::string Statement::error_text() const {
  return storage_error_text(db_);
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer need not outlive
  // this call.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error_text());
  }
  return {};
}

std::expected<void, std::string> Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error_text());
  }
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Resetting alone keeps the old parameter values, so they are cleared separately and cannot leak
  // into the next run.
  sqlite3_clear_bindings(stmt_);
}

std::expected<void, std::string> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::check_parameter_count(int bound) const {
  int needed = parameter_count();
  // SQLite would run with NULL for a parameter left unbound, so a mismatch is refused up front.
  // Its count is the highest index used: a text with only ?2 needs 2.
  if (needed != bound) {
    return std::unexpected(wrong_parameter_count(bound, needed));
  }
  return {};
}

std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_text());
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    VELMORA_TRY(auto row, step());
    if (!row) return {};
  }
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::string Statement::column_type_error(int index, int type) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return invalid_column_type(type_name(type), index, name != nullptr ? name : "");
}

std::expected<int64_t, std::string> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // The type is checked before reading because SQLite converts silently: the text '12' would
  // otherwise come back as 12.
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(index, type));
  return sqlite3_column_int64(stmt_, index);
}

std::expected<std::string_view, std::string> Statement::column_text(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(index, type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The size is asked for after the text, so that it counts the bytes of the UTF-8 form just
  // fetched.
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::unexpected(error_text());
  std::string_view text(data, static_cast<size_t>(size));
  // SQLite stores text without checking its encoding, so invalid bytes can turn up in a column
  // marked as text.
  if (!json::is_valid_utf8(text)) {
    return std::unexpected(invalid_utf8_text_at(index));
  }
  return text;
}

std::expected<std::optional<std::string_view>, std::string> Statement::column_optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string_view>();
  VELMORA_TRY(auto text, column_text(index));
  return std::optional<std::string_view>(text);
}

std::expected<double, std::string> Statement::column_number(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // Integers beyond 2^53 in size may be rounded by this conversion.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  return std::unexpected(column_type_error(index, type));
}

std::expected<std::string_view, std::string> Statement::column_blob(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(index, type));
  const void* data = sqlite3_column_blob(stmt_, index);
  auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns a null pointer for a zero-length blob as well as for a failed read; the size
  // tells the two apart.
  if (data == nullptr) {
    if (size == 0) return std::string_view();
    return std::unexpected(error_text());
  }
  return std::string_view(static_cast<const char*>(data), size);
}

}  // namespace velmora::storage
