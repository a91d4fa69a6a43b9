#pragma once
// The checks of summary values that one connection has found sound, kept while no other
// connection writes the file, so that a search that reads a value again does not hash it again.
// A sealed value is never changed in place: sealed anew, it has a check of its own, which is
// what is looked up. Another connection's commit (another process, the upkeep's sealing) may
// have written anything, so it makes every value be hashed again. Damage that no write brings
// (the disk's own) is found by the first read after the connection opened or the file changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/sqlite.h"
#include "src/storage/summary_checks.h"

namespace velmora::storage {

class VerifiedChecks {
 public:
  // kBlockPipelines: that every pipeline a block refers to has its text, for the block's row and
  // the set of pipeline ids both as they were then.
  enum class Kind : uint8_t { kBlockRow, kHead, kJobs, kTitles, kPaths, kPipeline, kBlockPipelines };

  // Forgets everything when the file's data version (as PRAGMA data_version gives it in the
  // current read transaction) is not the one the checks were found at; takes in those found
  // during the read before.
  std::expected<void, std::string> begin_read(const Connection& db);

  // Whether the value of `kind` and `id` with the stored check `check` was found sound before
  // the current read.
  bool holds(Kind kind, int64_t id, uint64_t check);
  // Found sound during the current read.
  void add(Kind kind, int64_t id, uint64_t check);
  bool empty() const;

 private:
  struct Entry {
    int64_t id;
    uint64_t check;
  };
  // Each kind's entries in ascending order of id, looked up next to the one found last, since
  // readers walk the blocks and the pipeline texts in order of id.
  struct Table {
    std::vector<Entry> entries, added;
    size_t last = 0;
  };
  static constexpr size_t kKinds = 7;

  std::optional<int64_t> data_version_;
  Table tables_[kKinds];
};

VerifiedChecks::Kind verified_kind(BlobKind kind);

// The payload of a stored blob whose check holds, hashed only when `verified` (if given) has not
// seen its check before; nothing when it does not hold.
std::optional<std::string_view> verified_payload(VerifiedChecks* verified, BlobKind kind, int64_t last_id,
                                                 std::string_view stored);

}  // namespace velmora::storage
