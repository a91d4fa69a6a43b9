#pragma once
// A downloaded update package: a private, exclusively created file (mode 0700) in a folder of its
// own (mode 0700), written as the bytes arrive. One read-only descriptor, held from the start, is
// what it is verified from and started from, so that what runs is what was verified. Dropped, it
// takes the file and the folder with it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/platform/process_io.h"

namespace velmora::updates {

class PackageFile {
 public:
  // A new empty file "velmora-installer" in a new folder "velmora-update-XXXXXX" under `base`
  // (made 0700 when missing), or under another private folder when `base` is not private to this
  // user (private_base.h).
  static std::expected<PackageFile, std::string> create(const std::string& base);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  std::expected<void, std::string> append(std::string_view bytes);
  // Flushes to the disk and closes the file for writing; nothing can be appended afterwards.
  std::expected<void, std::string> finish();
  // The read-only descriptor of the file, open for the package's whole life.
  int descriptor() const { return reader_.get(); }
  // Succeeds while the package's name still leads to the file of descriptor() in its own private
  // folder; otherwise says that the installer is no longer where it was downloaded.
  std::expected<void, std::string> check_in_place() const;
  // Takes the file and its folder away now; descriptor() still reads it.
  void remove();

  const std::string& path() const { return path_; }
  // Why the base asked for was not used; empty when it was.
  const std::string& passed_over() const { return passed_over_; }
  uint64_t size() const { return size_; }

 private:
  PackageFile(std::string folder, std::string path, platform::UniqueFd fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(std::move(fd)) {}
  std::string folder_, path_;  // empty once removed
  platform::UniqueFd fd_;      // open for writing until finish()
  platform::UniqueFd reader_;  // the same file, read-only
  std::string passed_over_;
  uint64_t size_ = 0;
};

}  // namespace velmora::updates
