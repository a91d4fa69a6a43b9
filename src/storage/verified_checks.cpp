/*
 * Remembers which stored values have already passed their check, so that a later read can skip the
 * hashing. A reader calls begin_read first, which compares the file's data version and either
 * empties the tables or folds in what the previous read found. verified_payload then asks holds,
 * falls back to checked_payload on a miss, and reports a success through add. What add records
 * stays invisible to holds until the next begin_read.
 */
#include "src/storage/verified_checks.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/base/status_macros.h"

namespace velmora::storage {

std::expected<void, std::string> VerifiedChecks::begin_read(const Connection& db) {
  VELMORA_TRY(auto statement, prepare_bound(db, "PRAGMA data_version"));
  VELMORA_TRY(auto version,
              read_first_row(statement, [](const Statement& row) { return row.column_int64(0); }));
  // On the first call data_version_ is still empty, so the versions differ and the tables start
  // out cleared.
  const bool same = version && version == data_version_;
  data_version_ = version;
  for (Table& t : tables_) {
    if (!same) {
      t = Table();
      continue;
    }
    if (t.added.empty()) continue;
    // The entries found last win over earlier ones of the same id.
    auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
    // The sort must be stable: entries of equal id keep the order in which they were added, which
    // the removal of duplicates below relies on.
    std::stable_sort(t.added.begin(), t.added.end(), by_id);
    std::vector<Entry> merged;
    merged.reserve(t.entries.size() + t.added.size());
    std::merge(t.entries.begin(), t.entries.end(), t.added.begin(), t.added.end(), std::back_inserter(merged),
               by_id);
    // Walking backwards keeps the last entry of each id and packs the kept ones at the back.
    // Entries 1:A, 2:B with added 2:C, 2:D merge to 1A 2B 2C 2D; 1A and 2D end up last, and the
    // erase drops the two slots before them.
    auto last_of_id = std::unique(merged.rbegin(), merged.rend(),
                                  [](const Entry& a, const Entry& b) { return a.id == b.id; });
    merged.erase(merged.begin(), last_of_id.base());
    t.entries = std::move(merged);
    t.added.clear();
    // The old position pointed into the replaced vector.
    t.last = 0;
  }
  return {};
}

bool VerifiedChecks::holds(Kind kind, int64_t id, uint64_t check) {
  Table& t = tables_[static_cast<size_t>(kind)];
  const std::vector<Entry>& e = t.entries;
  if (e.empty()) return false;
  size_t at = t.last;
  // The one found last, or one next to it.
  if (!(at < e.size() && e[at].id == id)) {
    if (at + 1 < e.size() && e[at + 1].id == id) {
      ++at;
    } else if (at > 0 && e[at - 1].id == id) {
      --at;
    } else {
      auto found =
          std::lower_bound(e.begin(), e.end(), id, [](const Entry& a, int64_t v) { return a.id < v; });
      if (found == e.end() || found->id != id) return false;
      at = static_cast<size_t>(found - e.begin());
    }
  }
  // Only a found id moves the position; a miss leaves it where it was.
  t.last = at;
  return e[at].check == check;
}

void VerifiedChecks::add(Kind kind, int64_t id, uint64_t check) {
  tables_[static_cast<size_t>(kind)].added.push_back({id, check});
}

bool VerifiedChecks::empty() const {
  return std::all_of(std::begin(tables_), std::end(tables_),
                     [](const Table& t) { return t.entries.empty(); });
}

VerifiedChecks::Kind verified_kind(BlobKind kind) {
  switch (kind) {
    case BlobKind::kHead: return VerifiedChecks::Kind::kHead;
    case BlobKind::kJobs: return VerifiedChecks::Kind::kJobs;
    case BlobKind::kTitles: return VerifiedChecks::Kind::kTitles;
    case BlobKind::kPaths: return VerifiedChecks::Kind::kPaths;
  }
  return VerifiedChecks::Kind::kPaths;
}

std::optional<std::string_view> verified_payload(VerifiedChecks* verified, BlobKind kind, int64_t last_id,
                                                 std::string_view stored) {
  if (verified == nullptr || stored.size() < kBlobCheckBytes) return checked_payload(kind, last_id, stored);
  uint64_t check = 0;
  // Copied bytewise, since the tail of the blob need not be aligned for a 64-bit read.
  std::memcpy(&check, stored.data() + stored.size() - kBlobCheckBytes, kBlobCheckBytes);
  if (verified->holds(verified_kind(kind), last_id, check))
    return stored.substr(0, stored.size() - kBlobCheckBytes);
  auto payload = checked_payload(kind, last_id, stored);
  if (payload) verified->add(verified_kind(kind), last_id, check);
  return payload;
}

}  // namespace velmora::storage
