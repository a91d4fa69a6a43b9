#include "src/storage/history_pages.h"

#include <algorithm>
#include <cstring>

#include "core/platform/file_io.h"

namespace velmora::storage {
namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // with its NUL, the first 16 bytes of a database

std::uint32_t big_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// SQLite's count of the header's writes: the one each write of page 1 to the log sets.
std::uint32_t change_counter(const unsigned char* header) {
  return big_endian(header + 24);
}

std::optional<std::string> read_bytes(int fd, std::size_t size, std::uint64_t offset) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    auto n = platform::read_at(fd, bytes.data() + done, size - done, offset + done);
    if (!n || *n == 0) return std::nullopt;
    done += *n;
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<SchemaTree>, int> read_schema_trees(const Connection& db) {
  auto statement = Statement::prepare(db, "SELECT type, name, rootpage, sql FROM sqlite_schema");
  if (!statement) return std::unexpected(sqlite3_extended_errcode(db.get()));
  std::vector<SchemaTree> trees;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(sqlite3_extended_errcode(db.get()));
    if (!*more) return trees;
    sqlite3_stmt* row = statement->get();
    SchemaTree tree;
    auto text = [row](int column) {
      const auto* bytes = sqlite3_column_text(row, column);
      return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
    };
    tree.type = text(0);
    tree.name = text(1);
    tree.root = sqlite3_column_int64(row, 2);
    // As the program writes it; spelt otherwise, the table's first page only calls for a check
    // of every page.
    std::string sql = text(3);
    for (char& c : sql) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    tree.without_rowid = sql.find("WITHOUT ROWID") != std::string::npos;
    trees.push_back(std::move(tree));
  }
}

HistoryPages::HistoryPages(platform::OpenedFile file, HistoryLog log,
                           std::optional<platform::OpenedFile> log_file)
    : file_(std::move(file)), log_(std::move(log)), log_file_(std::move(log_file)) {
  header_ = read_bytes(file_.fd.get(), std::min<std::uint64_t>(kHeaderSize, file_.status.size), 0)
                .value_or(std::string());
}

std::optional<HistoryPages> HistoryPages::open(const std::string& path, HistoryLog log) {
  auto file = platform::open_regular_file(path);
  if (!file) return std::nullopt;
  std::optional<platform::OpenedFile> log_file;
  if (log.pages > 0) {
    auto opened = platform::open_regular_file(path + "-wal");
    if (!opened) return std::nullopt;
    log_file = std::move(*opened);
  }
  return HistoryPages(std::move(*file), std::move(log), std::move(log_file));
}

std::uint32_t HistoryPages::page_size() const {
  if (header_.size() < kHeaderSize) return 0;
  const std::uint32_t size = std::uint32_t{bytes_of(header_)[16]} << 8 | bytes_of(header_)[17];
  return size == 1 ? 65536 : size;
}

std::uint64_t HistoryPages::file_pages() const {
  const std::uint32_t size = page_size();
  return size == 0 ? 0 : file_.status.size / size;
}

std::optional<std::string> HistoryPages::page(std::uint32_t number, std::size_t size) const {
  if (auto at = log_.latest.find(number); at != log_.latest.end() && log_file_) {
    return read_bytes(log_file_->fd.get(), size, at->second);
  }
  if (number == 0 || number > file_pages()) return std::nullopt;
  return read_bytes(file_.fd.get(), size, std::uint64_t{number - 1} * page_size());
}

std::optional<std::string> HistoryPages::header_sign() const {
  const bool with_log = log_.pages > 0;
  const bool header_whole = header_.size() == kHeaderSize && std::memcmp(header_.data(), kMagic, 16) == 0;
  // Alone, SQLite tells what is wrong with such a file itself; a log may hold its header anew
  // (a power cut while the log was copied in).
  if (!header_whole)
    return with_log ? std::optional<std::string>("the file's header is not whole") : std::nullopt;
  const std::uint32_t size = page_size();
  const unsigned char* header = bytes_of(header_);
  if (!with_log) {
    if (size == 0 || file_.status.size % size != 0) return "the file does not end where a page ends";
    // The header's count of pages holds only where its two counts of writes agree.
    const std::uint32_t counted = big_endian(header + 28);
    if (change_counter(header) == big_endian(header + 92) && counted != file_pages()) {
      return "the file holds " + std::to_string(file_pages()) + " pages where its header counts " +
             std::to_string(counted);
    }
    return std::nullopt;
  }
  if (size != log_.page_size) return "the log's pages are not of the file's size";
  // The history never shrinks; a log written on this file holds every page the file lacks.
  if (log_.database_pages < file_pages()) return "the log's database is smaller than the file";
  for (std::uint64_t number = file_pages() + 1; number <= log_.database_pages; ++number) {
    if (!log_.latest.contains(static_cast<std::uint32_t>(number))) {
      return "page " + std::to_string(number) + " is neither in the file nor in its log";
    }
  }
  // Each copy of the header in the log counts one write past the count of the header it was
  // made from: the first follows the file's, unless a checkpoint put one of them into the file.
  if (!log_.headers.empty()) {
    const bool put_in = std::any_of(log_.headers.begin(), log_.headers.end(), [&](const auto& copy) {
      return std::memcmp(copy.data(), header, kHeaderSize) == 0;
    });
    const std::uint32_t first = change_counter(log_.headers.front().data());
    if (!put_in && first != change_counter(header) && first != change_counter(header) + 1) {
      return "the log's first copy of the header does not follow the file's";
    }
  }
  return std::nullopt;
}

std::optional<std::string> HistoryPages::tree_sign(const SchemaTree& tree) const {
  if (tree.root <= 0) return std::nullopt;  // a view, a trigger, a virtual table
  const std::uint64_t pages = log_.pages > 0 ? log_.database_pages : file_pages();
  const std::string what = tree.type + " " + tree.name;
  if (static_cast<std::uint64_t>(tree.root) > pages) return "the " + what + " begins past the database's end";
  // Page 1 holds the database header before its tree's own.
  const std::size_t at = tree.root == 1 ? kHeaderSize : 0;
  const auto bytes = page(static_cast<std::uint32_t>(tree.root), at + 1);
  if (!bytes) return "the first page of the " + what + " cannot be read";
  const unsigned char kind = bytes_of(*bytes)[at];
  // Interior and leaf pages of an index b-tree (a table without rowids is one), or of a table's.
  const bool index_tree = tree.type == "index" || tree.without_rowid;
  const bool fits = index_tree ? (kind == 0x02 || kind == 0x0a) : (kind == 0x05 || kind == 0x0d);
  if (!fits) return "the first page of the " + what + " is no page of its tree";
  return std::nullopt;
}

std::optional<std::string> HistoryPages::first_sign(const std::vector<SchemaTree>& trees) const {
  if (auto sign = header_sign()) return sign;
  for (const SchemaTree& tree : trees) {
    if (auto sign = tree_sign(tree)) return sign;
  }
  return std::nullopt;
}

}  // namespace velmora::storage
