#pragma once
// Runs a body inside "BEGIN DEFERRED" … "COMMIT"; any failure, refusal or exception rolls back.

#include <expected>
#include <string>
#include <type_traits>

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
auto in_transaction(Connection& db, Body&& body) -> decltype(body()) {
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
  TransactionGuard guard(db);
  auto result = body();
  if (!result) return result;
  if (auto done = db.exec("COMMIT"); !done) return std::unexpected(std::move(done.error()));
  guard.committed();
  return result;
}

}  // namespace velmora::storage
