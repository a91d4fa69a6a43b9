/*
 * Hashes each stored value together with the ids or fields it belongs to, so that a sound value
 * moved to another row or blob column no longer matches. Blobs carry the hash in their last eight
 * bytes; row checks are returned as signed integers. The inputs and their order are part of the
 * stored format: changing either makes existing checks fail.
 */
#include "src/storage/summary_checks.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "src/storage/messages.h"
#include "src/storage/summary_hash.h"

namespace velmora::storage {
namespace {

uint64_t blob_hash(BlobKind kind, int64_t last_id, std::string_view payload) {
  return summary_hash(payload,
                      summary_hash_step(static_cast<uint64_t>(kind), static_cast<uint64_t>(last_id)));
}

// The text is hashed by itself first, its length included, so status "ab" with label "c" feeds
// other words into the chain than status "a" with label "bc".
uint64_t mix(uint64_t hash, std::string_view text) {
  return summary_hash_step(hash, summary_hash(text));
}

}  // namespace

std::string checked_blob(BlobKind kind, int64_t last_id, std::string_view payload) {
  std::string stored(payload);
  uint64_t check = blob_hash(kind, last_id, payload);
  char bytes[kBlobCheckBytes];
  std::memcpy(bytes, &check, kBlobCheckBytes);
  stored.append(bytes, kBlobCheckBytes);
  return stored;
}

std::optional<std::string_view> checked_payload(BlobKind kind, int64_t last_id, std::string_view stored) {
  // With fewer than 8 bytes the subtraction below would wrap around. Exactly 8 bytes stand for an
  // empty payload, which can still pass.
  if (stored.size() < kBlobCheckBytes) return std::nullopt;
  std::string_view payload = stored.substr(0, stored.size() - kBlobCheckBytes);
  uint64_t check = 0;
  std::memcpy(&check, stored.data() + payload.size(), kBlobCheckBytes);
  if (check != blob_hash(kind, last_id, payload)) return std::nullopt;
  return payload;
}

int64_t block_check(int64_t first_id, int64_t last_id, int64_t jobs, bool unreadable, double max_jd,
                    std::string_view grams) {
  uint64_t h = summary_hash(grams, 0x626c6f636b);
  for (int64_t value : {first_id, last_id, jobs, int64_t{unreadable ? 1 : 0}}) {
    h = summary_hash_step(h, static_cast<uint64_t>(value));
  }
  // The bits of the time are hashed, not its value: -infinity needs no special case, but 0.0 and
  // -0.0 give different checks.
  return static_cast<int64_t>(summary_hash_step(h, std::bit_cast<uint64_t>(max_jd)));
}

int64_t totals_check(const TotalsRow& row) {
  uint64_t h = mix(mix(0x746f74616c73, row.status), row.label);
  for (int64_t value : {int64_t{row.has_errors ? 1 : 0}, row.jobs, row.done, row.errors, row.saved}) {
    h = summary_hash_step(h, static_cast<uint64_t>(value));
  }
  h = summary_hash_step(h, std::bit_cast<uint64_t>(row.duration));
  return static_cast<int64_t>(summary_hash_step(h, std::bit_cast<uint64_t>(row.duration_c)));
}

int64_t pipeline_check(int64_t id, std::string_view text) {
  return static_cast<int64_t>(summary_hash(text, summary_hash_step(0x706970, static_cast<uint64_t>(id))));
}

int64_t layout_check(int64_t version, int64_t unreadable) {
  return static_cast<int64_t>(summary_hash_step(
      summary_hash_step(0x6c61796f7574, static_cast<uint64_t>(version)), static_cast<uint64_t>(unreadable)));
}

std::string damaged_block_error(int64_t last_id) {
  return std::string(kDamagedSummaryBlock) + " " + std::to_string(last_id);
}

std::optional<int64_t> damaged_block_of(std::string_view error) {
  if (!error.starts_with(kDamagedSummaryBlock) || error.size() <= kDamagedSummaryBlock.size() + 1) {
    return std::nullopt;
  }
  std::string_view number = error.substr(kDamagedSummaryBlock.size() + 1);
  int64_t id = 0;
  auto [end, failed] = std::from_chars(number.data(), number.data() + number.size(), id);
  // from_chars stops at the first character that is no digit, so "12a" yields 12 with `end` short
  // of the text and is refused, as is a number beyond int64_t.
  if (failed != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return id;
}

}  // namespace velmora::storage
