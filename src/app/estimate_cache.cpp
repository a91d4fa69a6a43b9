/*
 * Remembers sizes in two levels: a list of pipeline documents, most recently used first, each with
 * a map from file key to size. Both find and store go through use, which moves the document to the
 * front, so a mere lookup also protects it from eviction. use takes no lock itself; its callers
 * must hold mutex_.
 */
#include "src/app/estimate_cache.h"

#include <limits>

namespace velmora::app {

namespace {

constexpr platform::FileTime kEarliest{std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::min()};

}  // namespace

EstimateCache::EstimateCache(std::size_t documents, std::size_t files_per_document)
    : documents_(documents), files_per_document_(files_per_document) {}

std::list<EstimateCache::Sizes>::iterator EstimateCache::use(const std::string& document) {
  for (auto it = sizes_.begin(); it != sizes_.end(); ++it) {
    if (it->document == document) {
      // Relinks the node without copying its map.
      sizes_.splice(sizes_.begin(), sizes_, it);
      return sizes_.begin();
    }
  }
  return sizes_.end();
}

std::optional<std::uint64_t> EstimateCache::find(const std::string& document, const FileKey& file) {
  std::lock_guard lock(mutex_);
  auto sizes = use(document);
  if (sizes == sizes_.end()) return std::nullopt;
  auto it = sizes->files.find(file);
  if (it == sizes->files.end()) return std::nullopt;
  return it->second;
}

void EstimateCache::store(const std::string& document, const FileKey& file, std::uint64_t size) {
  // With a limit of zero documents, the eviction below would pop from an empty list.
  if (documents_ == 0 || files_per_document_ == 0) return;
  std::lock_guard lock(mutex_);
  auto sizes = use(document);
  if (sizes == sizes_.end()) {
    if (sizes_.size() >= documents_) sizes_.pop_back();
    sizes_.push_front(Sizes{document, {}});
    sizes = sizes_.begin();
  }
  // A file estimated anew (it changed) replaces what its path had.
  auto same = sizes->files.lower_bound(FileKey{file.path, {}, 0, kEarliest});
  while (same != sizes->files.end() && same->first.path == file.path) same = sizes->files.erase(same);
  // A full document loses all its files at once: at a limit of 4096, storing a 4097th path leaves
  // one entry.
  if (sizes->files.size() >= files_per_document_) sizes->files.clear();
  sizes->files.emplace(file, size);
}

std::optional<EstimateCache::FileKey> estimate_file_key(const std::string& path) {
  auto status = platform::file_status(path);
  if (!status || !status->is_regular()) return std::nullopt;
  return EstimateCache::FileKey{path, status->id, status->size, status->modified};
}

}  // namespace velmora::app
