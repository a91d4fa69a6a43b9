#pragma once
// A history file and its write-ahead log read together page by page, from their bytes, as SQLite
// reads them (the log's last committed copy of a page, else the file's); and the signs in them
// that the pair may not be sound, cheap to see, which call for SQLite to check every page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/file_open.h"
#include "src/storage/history_log.h"
#include "src/storage/sqlite.h"

namespace velmora::storage {

// A b-tree of the schema, as SQLite lists it.
struct SchemaTree {
  std::string type;  // "table" or "index"
  std::string name;
  std::int64_t root = 0;
  bool without_rowid = false;  // a table kept as an index b-tree
};

// The trees of the schema as SQLite reads it on `db` (the header page and the schema's own);
// SQLite's result code when it cannot.
std::expected<std::vector<SchemaTree>, int> read_schema_trees(const Connection& db);

class HistoryPages {
 public:
  // The file at `path` beside its log `log` (read with read_history_log); nothing when the file
  // cannot be read.
  static std::optional<HistoryPages> open(const std::string& path, HistoryLog log);

  // Why the file and its log may not make one sound database: the first sign in a few words, or
  // nothing. Looks at the file's header, the log's sizes and copies of the header, and the first
  // page of each tree in `trees`.
  std::optional<std::string> first_sign(const std::vector<SchemaTree>& trees) const;

 private:
  HistoryPages(platform::OpenedFile file, HistoryLog log, std::optional<platform::OpenedFile> log_file);

  // The page's bytes (`size` of them from its start), as SQLite reads them; nothing past the end.
  std::optional<std::string> page(std::uint32_t number, std::size_t size) const;
  std::uint32_t page_size() const;
  std::uint64_t file_pages() const;
  std::optional<std::string> header_sign() const;
  std::optional<std::string> tree_sign(const SchemaTree& tree) const;

  platform::OpenedFile file_;
  HistoryLog log_;
  std::optional<platform::OpenedFile> log_file_;
  std::string header_;  // the file's first 100 bytes, fewer when it is shorter
};

}  // namespace velmora::storage
