#pragma once
// The shared handle of the history database: one SQLite connection behind one poisonable lock.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/platform/poison_lock.h"
#include "src/storage/sqlite.h"
#include "src/storage/summary_notice.h"
#include "src/storage/verified_checks.h"

namespace velmora::storage {

// The history database file in the application data folder.
inline constexpr std::string_view kDatabaseFileName = "vantaloop.sqlite3";

// How long a statement waits for another process's lock on the file.
inline constexpr int kBusyTimeoutMs = 5000;

struct Storage {
  Connection connection;  // guarded by lock
  platform::PoisonLock lock;
  // Held by whoever writes to the file in this process: the users of `connection` (after
  // `lock`) and the sealing of summaries on its own connection. So they take turns here
  // instead of meeting SQLite's write lock, which a waiter only polls for.
  std::mutex write_gate;
  SummaryNotice summary_notice;
  VerifiedChecks verified_checks;  // of `connection`, guarded by lock
};

// Opens (creating when missing) the database at `path`, lays down the schema, migrates older
// files to the current columns and, with `recover`, turns jobs left running into interrupted.
std::expected<std::shared_ptr<Storage>, std::string> open_storage(std::string_view path, bool recover);

// The file the history is kept in, as SQLite opened it; empty for a database in memory.
std::string database_file(Storage& storage);

// Runs `body(Connection&)` under the storage lock; see run_locked for the poisoning rule.
template <class Body>
auto with_connection(Storage& storage, Body&& body) -> decltype(body(storage.connection)) {
  return platform::run_locked(storage.lock, [&] { return body(storage.connection); });
}

// The same for a body that writes: the write gate is held too.
template <class Body>
auto with_writer(Storage& storage, Body&& body) -> decltype(body(storage.connection)) {
  return platform::run_locked(storage.lock, [&] {
    std::lock_guard gate(storage.write_gate);
    return body(storage.connection);
  });
}

}  // namespace velmora::storage
