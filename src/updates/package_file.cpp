#include "src/updates/package_file.h"

#include <cerrno>
#include <utility>

#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/file_sync.h"
#include "core/platform/os_error.h"
#include "src/updates/messages.h"

namespace velmora::updates {

std::expected<PackageFile, std::string> PackageFile::create(const std::string& base) {
  if (auto made = platform::make_folder(base, 0700); !made && made.error() != EEXIST) {
    return std::unexpected(cannot_create_update_folder(platform::os_error_text(made.error())));
  }
  auto made = platform::make_unique_folder(base + "/velmora-update-XXXXXX");
  if (!made) return std::unexpected(cannot_create_update_folder(platform::os_error_text(made.error())));
  std::string folder = std::move(*made);
  std::string path = folder + "/velmora-installer";
  auto file = platform::create_exclusive(path, 0700);
  if (!file) {
    platform::remove_folder(folder);
    return std::unexpected(cannot_create_installer_file(platform::os_error_text(file.error())));
  }
  PackageFile package(std::move(folder), std::move(path), std::move(*file));
  // Whatever the umask, the owner can start it and nobody else can read it.
  if (auto set = platform::set_permissions(package.fd_.get(), 0700); !set) {
    return std::unexpected(cannot_create_installer_file(platform::os_error_text(set.error())));
  }
  return package;
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      size_(other.size_) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    size_ = other.size_;
  }
  return *this;
}

PackageFile::~PackageFile() {
  remove();
}

std::expected<void, std::string> PackageFile::append(std::string_view bytes) {
  if (auto written = platform::write_all(fd_.get(), bytes); !written) {
    return std::unexpected(cannot_write_installer_file(written.error()));
  }
  size_ += bytes.size();
  return {};
}

std::expected<void, std::string> PackageFile::finish() {
  if (auto synced = platform::sync_file(fd_.get()); !synced) {
    return std::unexpected(cannot_write_installer_file(platform::os_error_text(synced.error())));
  }
  fd_.reset();
  return {};
}

std::expected<platform::UniqueFd, std::string> PackageFile::open_for_reading() const {
  auto fd = platform::open_no_follow(path_);
  if (!fd) return std::unexpected(cannot_open_installer_file(platform::os_error_text(fd.error())));
  return std::move(*fd);
}

void PackageFile::remove() {
  fd_.reset();
  if (!path_.empty()) platform::remove_file(path_);
  if (!folder_.empty()) platform::remove_folder(folder_);
  path_.clear();
  folder_.clear();
}

}  // namespace velmora::updates
