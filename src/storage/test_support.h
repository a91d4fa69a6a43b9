#pragma once
// Helpers shared by the storage tests: a fresh database and raw access to database files.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "testing/temp_folder.h"

namespace velmora::storage::testing {

// A test with a fresh database "v.sqlite3" in its own temporary folder.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Connection& db() { return storage_->connection; }

  velmora::testing::TempFolder dir_;
  std::shared_ptr<Storage> storage_;
};

// A second, independent connection to a database file, for setting up and inspecting rows.
Connection raw_open(const std::string& path);
void raw_exec(Connection& db, const std::string& sql);
// Every row of `sql`, each column as text ("NULL" for NULL), joined by '|'.
std::vector<std::string> raw_rows(Connection& db, const std::string& sql);
std::string raw_value(Connection& db, const std::string& sql);

// Inserts one jobs row (created_at is left to its default when empty) and one files row.
struct JobRow {
  int64_t id = 0;
  std::string status = "completed";
  std::string pipeline = "{}";
  std::string title, notes, error;
  std::string created_at, finished_at;
  int64_t worker_pid = 0;
};
void add_job(Connection& db, const JobRow& job);
// `result` "NULL" stores a NULL.
void add_file(Connection& db, int64_t job_id, const std::string& path, const std::string& original,
              const std::string& result, const std::string& status);

std::string read_file(const std::filesystem::path& path);

// SQLite's own LIKE, the reference for the searches made outside SQL.
class LikeReference {
 public:
  LikeReference();
  // Whether some text of `texts` is LIKE '%search%'.
  bool any_like(const std::vector<std::string>& texts, const std::string& search);

 private:
  Connection db_;
  std::optional<Statement> like_;
};

// Runs `body` in a child process that, when started as root, has dropped to the user "nobody",
// and returns the text it produced. Folder permissions bind the child even on a root account.
std::string run_unprivileged(const std::function<std::string()>& body);

// A history of about a megabyte of settings rows, closed as the program leaves it; its path.
std::string healthy_history(const velmora::testing::TempFolder& dir, const std::string& name);

// The three files of a history as a power cut leaves them: a healthy history in the file, and
// 200 later rows only in its log.
struct CrashedHistory {
  std::string main, wal, shm;
};
CrashedHistory crashed_history(const velmora::testing::TempFolder& dir);

// `crash.main` with 16 of its pages zeroed of which the log holds no newer copy: damaged even
// when read through the log, which still holds what it committed.
std::string damaged_beside_log(const CrashedHistory& crash);

// A history copied in from an earlier backup while the local log and its index stay beside it:
// `main` is the file as it was before 300 more rows were written and checkpointed, `wal` and
// `shm` hold 200 rows written on the later file.
CrashedHistory copied_in_beside_log(const velmora::testing::TempFolder& dir);

// `wal` with every copy of page 1 it holds replaced by `page` (of the log's page size), its
// checksums made anew: a log SQLite takes whole whose first page is no database's.
std::string with_first_page(const std::string& wal, const std::string& page);

}  // namespace velmora::storage::testing
