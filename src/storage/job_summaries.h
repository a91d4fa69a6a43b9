#pragma once
// Summary blocks of the history. The storage code seals ranges of consecutive job ids into
// blocks that hold what the dashboard and the history list read of those jobs, and keeps grouped
// totals over them. Small triggers note each job whose rows change inside a sealed range, by
// any writer; until that range is sealed again the readers take its jobs from the rows, like
// the jobs past the last block. A history without the summaries is read from its rows alone.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// Lays down the summary tables and triggers, empty, in place of those of earlier versions,
// under the write lock; nothing when they are in place already. A failure (a full disk) leaves
// the file as it was.
std::expected<void, std::string> install_job_summaries(Connection& db);

// Whether the file holds the summaries of the current layout.
std::expected<bool, std::string> job_summaries_installed(const Connection& db);

// Seals one block on the shared connection: a range whose rows changed, or jobs past the last
// block. True while more is left to seal. It does not wait for another process's writer: a busy
// file ends it with an error.
std::expected<bool, std::string> seal_job_summaries(Storage& storage);

// Seals on a connection of its own to the history's file, so that the readers of the shared
// connection do not hold it back (WAL lets one writer work beside them). It holds the write
// gate of the storage, never its lock.
class SummarySealer {
 public:
  static std::expected<SummarySealer, std::string> open(Storage& storage);

  enum class Sealed { kNothingLeft, kMoreLeft, kBusy };
  // Seals in one write transaction until nothing is left or `budget` has passed; kBusy when
  // another process holds the file's write lock (it does not wait for it).
  std::expected<Sealed, std::string> seal(std::chrono::milliseconds budget);

 private:
  SummarySealer(Storage& storage, Connection db) : storage_(&storage), db_(std::move(db)) {}
  Storage* storage_;
  Connection db_;
};

// Sizes the connection's page cache to hold the summary blocks of the sealed jobs besides the
// rows a page reads: a search reads every block, and reading them from the file again costs it
// several times over. Without summaries (or sums it cannot read) the cache keeps its base size.
std::expected<void, std::string> fit_cache_to_summaries(Connection& db);

// Empties the summaries inside the caller's transaction, before every job is removed.
std::expected<void, std::string> clear_job_summaries(Connection& db);

// Drops the summaries, and lays them down again empty, outside any transaction: their triggers
// first, so that no write meets their tables, then each table, or, when not even that can read
// its pages, renames it aside ("damaged_" and its name). True when it did.
std::expected<bool, std::string> repair_job_summaries(Connection& db);

// Whether a failure is SQLite's for pages it cannot read ("database disk image is malformed").
bool damaged_file_error(std::string_view error);

}  // namespace velmora::storage
