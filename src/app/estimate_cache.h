#pragma once
// EstimateCache: the output sizes already estimated, so that a file estimated again with the same
// pipeline is answered without decoding or encoding it. An entry belongs to one file as it was (its
// path, identity, size and modification time) and one pipeline document (its compact text).

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/file_status.h"

namespace velmora::app {

class EstimateCache {
 public:
  // What a cached size is known for: the file as its status describes it.
  struct FileKey {
    std::string path;
    platform::FileId id;
    std::uint64_t size = 0;
    platform::FileTime modified;
    auto operator<=>(const FileKey&) const = default;
  };

  // Sizes are kept for at most `documents` pipeline documents, the most recently used, with at
  // most `files_per_document` files each.
  explicit EstimateCache(std::size_t documents = 8, std::size_t files_per_document = 4096);

  std::optional<std::uint64_t> find(const std::string& document, const FileKey& file);
  void store(const std::string& document, const FileKey& file, std::uint64_t size);

 private:
  struct Sizes {
    std::string document;
    std::map<FileKey, std::uint64_t> files;
  };
  // Most recently used first.
  std::list<Sizes>::iterator use(const std::string& document);

  std::mutex mutex_;
  std::size_t documents_;
  std::size_t files_per_document_;
  std::list<Sizes> sizes_;
};

// The key of `path` as it is now, following links; nothing when it cannot be read.
std::optional<EstimateCache::FileKey> estimate_file_key(const std::string& path);

}  // namespace velmora::app
