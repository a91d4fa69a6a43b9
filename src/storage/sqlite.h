#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared statements, strict column
// reads. Every failure comes back as its display text; nothing here throws.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status_macros.h"

namespace velmora::storage {

// Owns one sqlite3 connection; closing happens when the value is destroyed.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }

  // Runs a batch of statements with no parameters, one after another.
  std::expected<void, std::string> exec(const char* sql);
  // The same, but a statement that SQLite answers "busy" without waiting (as it may answer the
  // switch to write-ahead logging while another process opens the same new file) is tried again
  // until `wait_ms` have passed since its first try.
  std::expected<void, std::string> exec_waiting(const char* sql, int wait_ms);
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  // The connection's current error message.
  std::string error_text() const;

 private:
  sqlite3* db_ = nullptr;
};

// Sets what SQLite takes only before it starts (no allocation counts); it has no effect once
// another part of the process has used SQLite, so the program calls it first. Opening calls it.
void configure_sqlite();

// Opens `path` with the given SQLITE_OPEN_* flags. The path must hold no NUL character.
std::expected<Connection, std::string> open_connection(std::string_view path, int flags);

// One prepared statement, finalised when the value is destroyed. Parameters are bound by their
// 1-based index; `step` returns true while a row is available.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static std::expected<Statement, std::string> prepare(const Connection& db, std::string_view sql);

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
  std::expected<void, std::string> bind(int index, std::string_view text);
  std::expected<void, std::string> bind(int index, int64_t value);
  std::expected<void, std::string> bind(int index, double value);
  std::expected<void, std::string> bind_blob(int index, std::string_view bytes);
  std::expected<void, std::string> bind_null(int index);
  // Makes the statement ready to run again with new parameters, within the same operation.
  void reset();

  // Fails unless exactly `bound` parameters were declared by the statement text.
  std::expected<void, std::string> check_parameter_count(int bound) const;

  std::expected<bool, std::string> step();
  // Steps until the statement is done, for statements that return no rows of interest.
  std::expected<void, std::string> run();

  // Strict readers: an integer column must hold an integer, a text column valid UTF-8 text.
  std::expected<int64_t, std::string> column_int64(int index) const;
  std::expected<std::string_view, std::string> column_text(int index) const;
  // NULL gives nothing; any other non-text value fails.
  std::expected<std::optional<std::string_view>, std::string> column_optional_text(int index) const;
  // An integer or a real, read as a double.
  std::expected<double, std::string> column_number(int index) const;
  // The bytes of a blob column (a zero-length blob gives no bytes).
  std::expected<std::string_view, std::string> column_blob(int index) const;
  int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error_text() const;
  std::string column_type_error(int index, int type) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Prepares `sql` and binds `params` (texts or integers) to ?1, ?2, ... in order. Fails unless
// the statement declares exactly as many parameters as are given.
template <class... Params>
std::expected<Statement, std::string> prepare_bound(const Connection& db, std::string_view sql,
                                                    const Params&... params) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return statement;
  VELMORA_RETURN_IF_ERROR(statement->check_parameter_count(sizeof...(Params)));
  int index = 0;
  std::expected<void, std::string> bound;
  ((bound ? (bound = statement->bind(++index, params), 0) : 0), ...);
  VELMORA_RETURN_IF_ERROR(std::move(bound));
  return statement;
}

// Runs one statement with its parameters to the end.
template <class... Params>
std::expected<void, std::string> execute(const Connection& db, std::string_view sql,
                                         const Params&... params) {
  VELMORA_TRY(auto statement, prepare_bound(db, sql, params...));
  return statement.run();
}

// Steps through every row and turns each into a value with `read(statement)`, which returns a
// std::expected<T, std::string>; the first failing step or row ends it.
template <class Read>
auto read_rows(Statement& statement, Read&& read)
    -> std::expected<std::vector<typename decltype(read(statement))::value_type>, std::string> {
  std::vector<typename decltype(read(statement))::value_type> rows;
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) return rows;
    VELMORA_TRY(auto row, read(statement));
    rows.push_back(std::move(row));
  }
}

// The first row read with `read`, or nothing when the statement gives no row.
template <class Read>
auto read_first_row(Statement& statement, Read&& read)
    -> std::expected<std::optional<typename decltype(read(statement))::value_type>, std::string> {
  VELMORA_TRY(auto more, statement.step());
  if (!more) return std::nullopt;
  VELMORA_TRY(auto row, read(statement));
  return std::optional(std::move(row));
}

// The display text of the connection's last failure: SQLite's own message.
std::string storage_error_text(sqlite3* db);

}  // namespace velmora::storage
