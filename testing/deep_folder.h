#pragma once
// Test helper: a chain of folders below a folder whose whole path is longer than any path the
// system lets a call name (4,096 bytes), made and removed step by step through descriptors.

#include <cstddef>
#include <string>

namespace velmora::testing {

class DeepFolder {
 public:
  // Makes under `parent` folders named `name`, then 200-byte names below it, until the path of the
  // deepest passes `bytes`; in the deepest it writes `file` with `contents` when `file` is not empty.
  // Throws when a step fails.
  DeepFolder(const std::string& parent, const std::string& name, std::size_t bytes,
             const std::string& file = "", const std::string& contents = "");
  // Removes the chain with everything in it.
  ~DeepFolder();
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The length in bytes of the deepest folder's path.
  std::size_t deepest_length() const { return deepest_length_; }

 private:
  std::string parent_;
  std::string name_;
  std::size_t deepest_length_ = 0;
};

}  // namespace velmora::testing
