/*
 * Puts one process-wide mutex around the writes of stored markers and pairs them with a counter
 * that tells holders of an in-memory copy when it may be stale. The counter moves while the mutex
 * is still held, so a later writer finds it already raised. Reads of the markers and of the
 * counter take no lock. Comparing stored markers with a scan touches neither the database nor the
 * counter, and gives the set that a marker update can then drop.
 */
#include "src/watch/seen_markers.h"

#include <atomic>
#include <mutex>

#include "src/storage/seen_marker_table.h"

namespace velmora::watch {
namespace {

std::mutex& writers() {
  static std::mutex m;
  return m;
}

// Atomic because seen_markers_generation reads it without the writers' mutex.
std::atomic<std::uint64_t> generation{0};

}  // namespace

FolderSnapshot read_seen_markers(storage::Storage& db, std::string_view key) {
  auto markers = storage::load_seen_markers(db, key);
  return markers ? std::move(*markers) : FolderSnapshot{};
}

std::expected<void, std::string> replace_seen_markers(storage::Storage& db, std::string_view key,
                                                      const FolderSnapshot& markers) {
  std::lock_guard lock(writers());
  auto replaced = storage::replace_seen_markers(db, key, markers);
  // Moves on success and failure alike, unlike the two writers below, which move it only on
  // failure.
  ++generation;
  return replaced;
}

std::expected<void, std::string> record_seen_markers(storage::Storage& db, std::string_view key,
                                                     const FolderSnapshot& handled,
                                                     const FolderSnapshot& gone) {
  std::lock_guard lock(writers());
  auto updated = storage::update_seen_markers(db, key, handled, gone);
  // A successful write leaves the counter alone: the caller knows `handled` and `gone` and can
  // apply the same change to its own copy.
  if (!updated) ++generation;
  return updated;
}

storage::RecordedResults record_rows_with_markers(storage::Storage& db, std::int64_t job_id,
                                                  std::span<const ResultEntry> entries, std::string_view key,
                                                  const FolderSnapshot& snapshot) {
  std::lock_guard lock(writers());
  auto recorded = storage::record_file_results(
      db, job_id, entries, [&](storage::Connection& connection, const ResultEntry& entry) {
        // An entry with neither output nor error is not finished, so its marker stays as it was.
        if (!entry.error && !entry.output) return std::expected<void, std::string>();
        auto signature = snapshot.find(entry.path);
        // Without a signature there is nothing to store; this counts as success, not as a failed
        // write.
        if (signature == snapshot.end()) return std::expected<void, std::string>();
        return storage::put_seen_marker(connection, key, entry.path, signature->second);
      });
  if (recorded.error) ++generation;
  return recorded;
}

std::uint64_t seen_markers_generation() {
  return generation.load();
}

FolderSnapshot markers_gone(const FolderSnapshot& markers, const FolderSnapshot& snapshot) {
  // Both ascending by path: one walk over the two.
  FolderSnapshot gone;
  auto present = snapshot.begin();
  // `present` only moves forward. With markers a, c and snapshot b, c: a meets b and is gone, then
  // c advances `present` to c and stays.
  for (const auto& marker : markers) {
    while (present != snapshot.end() && present->first < marker.first) ++present;
    // Only paths are compared, so a file whose signature changed is not gone. Markers arrive
    // ascending, which makes the end the right hint.
    if (present == snapshot.end() || present->first != marker.first) gone.emplace_hint(gone.end(), marker);
  }
  return gone;
}

}  // namespace velmora::watch
