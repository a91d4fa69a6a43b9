#pragma once
// What the summary blocks cover of the history at the moment of a read: the blocks, newest
// first, and the live jobs, whose rows are read themselves: those past the last block and
// those of blocks whose rows changed since they were sealed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/storage/sqlite.h"
#include "src/storage/summary_block.h"
#include "src/storage/verified_checks.h"

namespace velmora::storage {

// One row of summary_blocks: the block covers every job id from first_id to last_id.
struct BlockRef {
  int64_t first_id = 0, last_id = 0, job_count = 0;
  bool unreadable = false;
  double max_jd = 0;  // its latest job time
  uint64_t checksum = 0;
};

struct SummaryView {
  // Every id at or above `floor` is live; so is every id of the ranges below it.
  int64_t floor = INT64_MIN;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // first and last id, descending
  bool fresh_unreadable = false;                    // a block that is not live could not read its values
  bool unsealed = false;  // some block waits to be sealed again, or a finished job no block covers

  bool live(const BlockRef& block) const;
};

// The view, or nothing when the file holds no summaries of the current layout; the blocks in
// `damaged` are live. Read it and the rows in one transaction, so that they are of one moment.
std::expected<std::optional<SummaryView>, std::string> read_summary_view(
    const Connection& db, const std::vector<int64_t>& damaged = {});

// A row of kRefColumns' columns (first_id, last_id, jobs, unreadable, max_jd, grams, checksum)
// whose checksum holds; a damaged_block_error otherwise. With `verified`, a checksum it has seen
// hold is not computed again. `grams`, when given, is set to the row's grams.
std::expected<BlockRef, std::string> read_checked_ref(const Statement& row,
                                                      VerifiedChecks* verified = nullptr,
                                                      std::string_view* grams = nullptr);

// "(j.id>=?N OR j.id BETWEEN ?N+1 AND ?N+2 ...)" over the live ids, with `column` in place of
// j.id; the values to bind from ?N on are appended to `params`.
std::string live_condition(const SummaryView& view, const char* column, int first_param,
                           std::vector<int64_t>& params);

// Steps through the blocks newest first, each checked, with its grams (valid until the next
// step; empty unless asked for, when `verified` is given); blocks that do not cover the ids next
// to each other are a damaged table.
class BlockWalk {
 public:
  static std::expected<BlockWalk, std::string> start(const Connection& db, VerifiedChecks* verified = nullptr,
                                                     bool with_grams = true);
  // The next block, nothing after the oldest.
  std::expected<bool, std::string> next();

  BlockRef block;
  std::string_view grams;

 private:
  BlockWalk(const Connection& db, Statement statement, VerifiedChecks* verified, bool with_grams)
      : db_(db), statement_(std::move(statement)), verified_(verified), with_grams_(with_grams) {}
  const Connection& db_;
  Statement statement_;
  VerifiedChecks* verified_;
  bool with_grams_;
  std::optional<Statement> whole_;      // a row read again whole
  std::optional<int64_t> newer_first_;  // first_id of the block before
};

// The live blocks, newest first.
std::expected<std::vector<BlockRef>, std::string> live_blocks(const Connection& db, const SummaryView& view,
                                                              VerifiedChecks* verified = nullptr);

// The block with this last_id, or nothing.
std::expected<std::optional<BlockRef>, std::string> find_block(const Connection& db, int64_t last_id,
                                                               VerifiedChecks* verified = nullptr);
// The newest block, or nothing when there is none.
std::expected<std::optional<BlockRef>, std::string> newest_block(const Connection& db);

// Reads the stored blobs of blocks, one statement of each kind for the whole operation. The
// views stay valid until the next read of the same kind. With `verified`, a blob whose check it
// has seen hold is not hashed again.
class BlockReader {
 public:
  explicit BlockReader(const Connection& db, VerifiedChecks* verified = nullptr)
      : db_(db), verified_(verified) {}
  std::expected<BlockHead, std::string> head(int64_t last_id);

  // The head, the jobs blob and the other blobs asked for, read at once; those not asked for
  // stay empty. The head is taken apart only when asked for; `head_blob` is it as stored.
  struct Blobs {
    BlockHead head;
    std::string_view head_blob, jobs;
    std::optional<std::string_view> titles, paths;
  };
  // `after` is the last_id of the block the caller came to just before this one: when that
  // block was read with the same blobs, the row is the next one on, reached without a lookup.
  std::expected<Blobs, std::string> blobs(int64_t last_id, bool with_titles, bool with_paths,
                                          bool decode = true, std::optional<int64_t> after = std::nullopt);

 private:
  std::expected<Statement*, std::string> row(std::optional<Statement>& statement, const char* sql,
                                             int64_t last_id);
  // A statement over the rows from a last_id down, and the last_id of the row it stands on.
  struct Cursor {
    std::optional<Statement> statement;
    std::optional<int64_t> at;
  };
  std::expected<Statement*, std::string> row_from(Cursor& cursor, const char* sql, int64_t last_id,
                                                  std::optional<int64_t> after);
  const Connection& db_;
  VerifiedChecks* verified_;
  std::optional<Statement> head_;
  Cursor blobs_[4];  // by titles (1) and paths (2)
};

// The last_id of each block whose rows changed since it was sealed, descending.
std::expected<std::vector<int64_t>, std::string> stale_blocks(const Connection& db);

}  // namespace velmora::storage
