#pragma once
// A downloaded update package: a private, exclusively created file (mode 0700) in a folder of its
// own (mode 0700), written as the bytes arrive. Dropped, it takes the file and the folder with it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/platform/process_io.h"

namespace velmora::updates {

class PackageFile {
 public:
  // A new empty file "velmora-installer" in a new folder "velmora-update-XXXXXX" under `base`
  // (made 0700 when missing).
  static std::expected<PackageFile, std::string> create(const std::string& base);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  std::expected<void, std::string> append(std::string_view bytes);
  // Flushes to the disk and closes the file for writing; nothing can be appended afterwards.
  std::expected<void, std::string> finish();
  // A new read-only descriptor of the file.
  std::expected<platform::UniqueFd, std::string> open_for_reading() const;
  // Takes the file and its folder away now; an open descriptor still reads it.
  void remove();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  PackageFile(std::string folder, std::string path, platform::UniqueFd fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(std::move(fd)) {}
  std::string folder_, path_;  // empty once removed
  platform::UniqueFd fd_;      // open for writing until finish()
  uint64_t size_ = 0;
};

}  // namespace velmora::updates
