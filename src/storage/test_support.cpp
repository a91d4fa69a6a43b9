/*
 * Gives storage tests direct access to SQLite, rows to work on, and history files in the states a
 * crash or damage leaves. The raw helpers throw on an error, while those that build histories
 * report through test expectations. healthy_history makes a filled file, and crash adds rows that
 * stay in its write-ahead log and returns the bytes of the main file, log and shared memory.
 * with_first_page and damaged_beside_log then alter such bytes in memory and leave the files on
 * disk alone.
 */
#include "src/storage/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace velmora::storage::testing {

// A fatal assertion in SetUp keeps the test body from running, so tests may use storage_ without
// checking it.
void StorageTest::SetUp() {
  auto opened = open_storage(dir_.path("v.sqlite3"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  storage_ = *opened;
}

LikeReference::LikeReference() : db_(raw_open(":memory:")) {
  auto like = Statement::prepare(db_, "SELECT ?1 LIKE ?2");
  if (!like) throw std::runtime_error(like.error());
  like_.emplace(std::move(*like));
}

// Asks SQLite's own LIKE about each text until one matches. The search goes into the pattern
// unescaped, so % and _ in it act as wildcards; an empty search gives "%%", which matches every
// text, while an empty list of texts gives false.
bool LikeReference::any_like(const std::vector<std::string>& texts, const std::string& search) {
  const std::string pattern = "%" + search + "%";
  for (const auto& text : texts) {
    like_->reset();
    if (!like_->bind(1, text) || !like_->bind(2, pattern)) throw std::runtime_error("cannot bind a text");
    auto row = like_->step();
    if (!row || !*row) throw std::runtime_error(row ? "LIKE gave no row" : row.error());
    if (sqlite3_column_int(like_->get(), 0) != 0) return true;
  }
  return false;
}

Connection raw_open(const std::string& path) {
  auto db = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) throw std::runtime_error(db.error());
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db->get(), 5000);
  return std::move(*db);
}

void raw_exec(Connection& db, const std::string& sql) {
  if (auto done = db.exec(sql.c_str()); !done) throw std::runtime_error(done.error() + " in " + sql);
}

// Each row becomes one string with its columns joined by '|': SELECT 1,NULL,'a' gives "1|NULL|a".
std::vector<std::string> raw_rows(Connection& db, const std::string& sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) throw std::runtime_error(statement.error());
  std::vector<std::string> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error());
    if (!*row) break;
    std::string line;
    int count = sqlite3_column_count(statement->get());
    for (int i = 0; i < count; ++i) {
      if (i > 0) line += '|';
      // The type is asked for before the text, since sqlite3_column_text may convert the value.
      // For a null it returns a null pointer, which must not be appended to a string.
      if (statement->column_type(i) == SQLITE_NULL) {
        line += "NULL";
      } else {
        const auto* text = sqlite3_column_text(statement->get(), i);
        line += reinterpret_cast<const char*>(text);
      }
    }
    rows.push_back(line);
  }
  return rows;
}

std::string raw_value(Connection& db, const std::string& sql) {
  auto rows = raw_rows(db, sql);
  if (rows.size() != 1) throw std::runtime_error("expected one row from " + sql);
  return rows[0];
}

// An empty created_at leaves the column out of the insert, so the table's default applies instead
// of an empty text.
void add_job(Connection& db, const JobRow& job) {
  std::string created = job.created_at.empty() ? "" : job.created_at;
  auto done = job.created_at.empty()
                  ? execute(db,
                            "INSERT INTO jobs(id,status,pipeline,title,notes,error,finished_at,worker_pid) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                            job.id, job.status, job.pipeline, job.title, job.notes, job.error,
                            job.finished_at, job.worker_pid)
                  : execute(db,
                            "INSERT INTO jobs(id,status,pipeline,title,notes,error,finished_at,worker_pid,"
                            "created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                            job.id, job.status, job.pipeline, job.title, job.notes, job.error,
                            job.finished_at, job.worker_pid, created);
  if (!done) throw std::runtime_error(done.error());
}

void add_file(Connection& db, int64_t job_id, const std::string& path, const std::string& original,
              const std::string& result, const std::string& status) {
  auto statement =
      prepare_bound(db, "INSERT INTO files(job_id,path,original,result,status) VALUES(?1,?2,?3,?4,?5)",
                    job_id, path, original, result, status);
  if (!statement) throw std::runtime_error(statement.error());
  // The text "NULL" stands for an SQL null: it replaces the value already bound to ?4, which is
  // allowed as the statement has not been stepped yet.
  if (result == "NULL") (void)statement->bind_null(4);
  if (auto done = statement->run(); !done) throw std::runtime_error(done.error());
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs `body` in a child process that has given up root, for whom file permissions do not count,
// and returns its text through a pipe. A child that was not root to begin with runs as it is.
std::string run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(fds[0]);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string text = body();
    ssize_t written = write(fds[1], text.data(), text.size());
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  // While the parent holds a write end itself, its read would never see the end of the pipe.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  // The pipe is emptied before waitpid: a child with more text than the pipe holds would otherwise
  // block in write while the parent waits for it to end.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unprivileged child failed");
  return text;
}

// 2000 rows of 500 hex characters come to about a million bytes, which spreads the table over a
// few hundred pages.
std::string healthy_history(const velmora::testing::TempFolder& dir, const std::string& name) {
  const std::string path = dir.path(name);
  auto storage = open_storage(path, false);
  EXPECT_TRUE(storage) << storage.error();
  EXPECT_TRUE((*storage)->connection.exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<2000) "
      "INSERT INTO settings SELECT 'k'||x, hex(randomblob(250)) FROM n"));
  return path;
}

namespace {

// 200 later rows written into the history at `path` and left in its log, as a power cut finds them.
CrashedHistory crash(const std::string& path) {
  auto storage = open_storage(path, false);
  EXPECT_TRUE(storage) << storage.error();
  // With automatic checkpoints off, the new rows stay in the log and are not copied into the main
  // file.
  EXPECT_TRUE((*storage)->connection.exec("PRAGMA wal_autocheckpoint=0"));
  for (int i = 0; i < 200; ++i) {
    // The count grows by one with each row, so every key is new.
    EXPECT_TRUE((*storage)->connection.exec(
        "INSERT INTO settings SELECT 'late'||(SELECT count(*) FROM settings), hex(randomblob(300))"));
  }
  // Taken while the connection is open, as a power cut would find them.
  return {read_file(path), read_file(path + "-wal"), read_file(path + "-shm")};
}

// The bytes 00 00 10 00 give 4096. Each is widened to uint32_t before its shift, as a high byte
// shifted as an int could run into the sign bit.
uint32_t big_endian(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_big_endian(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

}  // namespace

CrashedHistory crashed_history(const velmora::testing::TempFolder& dir) {
  return crash(healthy_history(dir, "crashing.sqlite3"));
}

// Pairs an older copy of the main file with the log of later writes, as when a backup is copied in
// while the old log still lies beside it.
CrashedHistory copied_in_beside_log(const velmora::testing::TempFolder& dir) {
  const std::string path = healthy_history(dir, "copied.sqlite3");
  const std::string backup = read_file(path);
  {
    // The scope ends this handle before crash() opens the history again.
    auto storage = open_storage(path, false);
    EXPECT_TRUE(storage) << storage.error();
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE((*storage)->connection.exec(
          "INSERT INTO settings SELECT 'later'||(SELECT count(*) FROM settings), hex(randomblob(300))"));
    }
  }
  CrashedHistory later = crash(path);
  // The main file must have grown since the backup, or the pair would not show a log that belongs
  // to a larger file.
  EXPECT_LT(backup.size(), later.main.size());
  later.main = backup;
  return later;
}

// Puts `page` into every frame of the log that holds page 1 and writes the frame checksums anew,
// so that SQLite still accepts the log.
std::string with_first_page(const std::string& wal, const std::string& page) {
  std::string log = wal;
  auto* bytes = reinterpret_cast<unsigned char*>(log.data());
  // The first word of the log tells in which byte order its checksum reads the data; the stored
  // numbers themselves are big-endian either way.
  const bool big = big_endian(bytes) == 0x377f0683;
  const size_t page_size = big_endian(bytes + 8);
  EXPECT_EQ(page.size(), page_size);
  auto word = [big](const unsigned char* p) {
    return big ? big_endian(p) : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  };
  // The log's running checksum, continued over the frames from the header's.
  uint32_t s0 = big_endian(bytes + 24), s1 = big_endian(bytes + 28);
  auto add = [&](const unsigned char* p, size_t size) {
    // Takes eight bytes as two words, each sum feeding the other. Unsigned overflow wraps, as the
    // checksum expects.
    for (size_t i = 0; i < size; i += 8) {
      s0 += word(p + i) + s1;
      s1 += word(p + i + 4) + s0;
    }
  };
  // The header takes 32 bytes and each frame 24 more before its page: with pages of 4096 bytes the
  // frames start at 32, 4152, 8272. An incomplete frame at the end is left as it is.
  for (size_t at = 32; at + 24 + page_size <= log.size(); at += 24 + page_size) {
    unsigned char* frame = bytes + at;
    if (big_endian(frame) == 1) std::copy(page.begin(), page.end(), frame + 24);
    // The sum covers the first eight bytes of the frame header and the page. It runs on from frame
    // to frame, so one changed page alters the checksum of every later frame, and all of them are
    // rewritten.
    add(frame, 8);
    add(frame + 24, page_size);
    put_big_endian(frame + 16, s0);
    put_big_endian(frame + 20, s1);
  }
  return log;
}

// Zeroes 16 pages of the main file that the log holds no copy of, so that replaying the log cannot
// bring them back.
std::string damaged_beside_log(const CrashedHistory& crash) {
  constexpr size_t kPage = 4096;  // SQLite's default, which the history keeps
  std::set<uint32_t> in_log;
  for (size_t at = 32; at + 24 + kPage <= crash.wal.size(); at += 24 + kPage) {
    const auto* p = reinterpret_cast<const unsigned char*>(crash.wal.data() + at);
    in_log.insert(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
  }
  // The schema's own leaves stay, when it has outgrown the first page: the damage is in the trees
  // the schema names, which the look finds from their first pages.
  std::set<uint32_t> schema;
  // The first page's tree header comes after the 100 bytes of the file header.
  const auto* first = reinterpret_cast<const unsigned char*>(crash.main.data()) + 100;
  if (first[0] == 0x05) {  // an interior table page
    // An interior page keeps its rightmost child at offset 8; the other children are the first
    // four bytes of its cells.
    schema.insert(big_endian(first + 8));
    const uint32_t cells = uint32_t{first[3]} << 8 | first[4];
    for (uint32_t i = 0; i < cells; ++i) {
      // The cell offsets start 12 bytes into the tree header but count from the start of the page,
      // so the child is read from the start of the file's data.
      const uint32_t cell = uint32_t{first[12 + 2 * i]} << 8 | first[13 + 2 * i];
      schema.insert(big_endian(reinterpret_cast<const unsigned char*>(crash.main.data()) + cell));
    }
  }
  std::string damaged = crash.main;
  int zeroed = 0;
  // Page numbers start at 1, so page 2 begins at byte 4096. The first page, with the file header,
  // is never touched.
  for (uint32_t page = 2; page <= crash.main.size() / kPage && zeroed < 16; ++page) {
    if (in_log.contains(page) || schema.contains(page)) continue;
    std::fill_n(damaged.begin() + (page - 1) * kPage, kPage, '\0');
    ++zeroed;
  }
  EXPECT_EQ(zeroed, 16);
  return damaged;
}

}  // namespace velmora::storage::testing
