#pragma once
// Runs a body inside "BEGIN DEFERRED" (or "BEGIN IMMEDIATE") … "COMMIT"; any failure, refusal or
// exception rolls back.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/status_macros.h"
#include "src/storage/sqlite.h"

namespace velmora::storage {

// Rolls back on destruction unless committed; its own failure is ignored.
class TransactionGuard {
 public:
  explicit TransactionGuard(Connection& db) : db_(db) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() {
    if (!committed_ && db_.in_transaction()) (void)db_.exec("ROLLBACK");
  }
  void committed() { committed_ = true; }

 private:
  Connection& db_;
  bool committed_ = false;
};

// `body()` returns std::expected<T, std::string>; its value is returned once COMMIT succeeded.
template <class Body>
auto in_transaction(Connection& db, const char* begin, Body&& body) -> decltype(body()) {
  VELMORA_RETURN_IF_ERROR(db.exec(begin));
  TransactionGuard guard(db);
  auto result = body();
  if (!result) return result;
  VELMORA_RETURN_IF_ERROR(db.exec("COMMIT"));
  guard.committed();
  return result;
}

template <class Body>
auto in_transaction(Connection& db, Body&& body) -> decltype(body()) {
  return in_transaction(db, "BEGIN DEFERRED", std::forward<Body>(body));
}

// A transaction that takes the write lock at once: one that reads before it writes waits for
// another process's writer within the busy timeout instead of failing when it first writes.
template <class Body>
auto in_write_transaction(Connection& db, Body&& body) -> decltype(body()) {
  return in_transaction(db, "BEGIN IMMEDIATE", std::forward<Body>(body));
}

}  // namespace velmora::storage
