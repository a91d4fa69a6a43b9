/*
 * Keeps a downloaded update in a private file and holds on to that very file by descriptor.
 * create() picks a base folder, makes a fresh folder and file there and opens the file twice, for
 * writing and read-only; append() then fills it through the first descriptor until finish() closes
 * that one. check_in_place() and remove() compare the read-only descriptor's file with what the
 * stored path names now, because a path can be redirected while an open descriptor cannot. The
 * destructor calls remove(), so a package has one owner and a move empties the source's names.
 */
#include "src/updates/package_file.h"

#include <cerrno>
#include <utility>

#include "core/base/status_macros.h"
#include "core/platform/current_process.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/file_sync.h"
#include "core/platform/os_error.h"
#include "src/updates/messages.h"
#include "src/updates/private_base.h"

namespace velmora::updates {
namespace {

// `fd` opened once more, read-only: the same file whatever its name leads to by now.
std::expected<platform::UniqueFd, int> reopen_read_only(int fd) {
  // Opening through /proc gives an open file of its own, with its own read position and access
  // mode, which dup() would share with the writer.
  return platform::open_file("/proc/self/fd/" + std::to_string(fd), {});
}

}  // namespace

std::expected<PackageFile, std::string> PackageFile::create(const std::string& base) {
  VELMORA_TRY(PrivateBase chosen, private_update_base(base));
  auto made = platform::make_unique_folder(chosen.path + "/velmora-update-XXXXXX");
  if (!made) return std::unexpected(cannot_create_update_folder(platform::os_error_text(made.error())));
  std::string folder = std::move(*made);
  std::string path = folder + "/velmora-installer";
  auto file = platform::create_exclusive(path, 0700);
  if (!file) {
    // No PackageFile exists yet whose destructor could clean up, so the folder is removed here.
    platform::remove_folder(folder);
    return std::unexpected(cannot_create_installer_file(platform::os_error_text(file.error())));
  }
  PackageFile package(std::move(folder), std::move(path), std::move(*file));
  package.passed_over_ = std::move(chosen.passed_over);
  // Whatever the umask, the owner can start it and nobody else can read it.
  if (auto set = platform::set_permissions(package.fd_.get(), 0700); !set) {
    return std::unexpected(cannot_create_installer_file(platform::os_error_text(set.error())));
  }
  auto reader = reopen_read_only(package.fd_.get());
  if (!reader) return std::unexpected(cannot_open_installer_file(platform::os_error_text(reader.error())));
  package.reader_ = std::move(*reader);
  return package;
}

// The names are exchanged for empty ones because a moved-from string may keep its text, and the
// source's destructor would then go after a folder it no longer owns.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      reader_(std::move(other.reader_)),
      passed_over_(std::exchange(other.passed_over_, {})),
      size_(other.size_) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    // Goes first, while reader_ still tells which file is this object's own.
    remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    reader_ = std::move(other.reader_);
    passed_over_ = std::exchange(other.passed_over_, {});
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
    // The writer stays open here, and Linux does not execute a file that is open for writing
    // (ETXTBSY).
    return std::unexpected(cannot_write_installer_file(platform::os_error_text(synced.error())));
  }
  // With no writer left the file can be started, and nothing of ours can change it any more.
  fd_.reset();
  return {};
}

std::expected<void, std::string> PackageFile::check_in_place() const {
  auto ours = platform::descriptor_status(reader_.get());
  auto named = platform::link_status(path_);
  auto folder = platform::link_status(folder_);
  // A failed lookup or a path emptied by remove() counts as out of place, and so does any folder
  // mode but 0700, even the stricter 0500.
  const bool in_place = !path_.empty() && ours && named && folder && named->is_regular() &&
                        named->id == ours->id && folder->is_directory() &&
                        folder->owner == platform::current_user_id() && folder->permissions == 0700;
  if (!in_place) return std::unexpected(installer_not_in_place(path_));
  return {};
}

void PackageFile::remove() {
  fd_.reset();
  // Only our own file goes: a name that leads elsewhere by now is not ours to remove.
  if (!path_.empty()) {
    auto ours = platform::descriptor_status(reader_.get());
    auto named = platform::link_status(path_);
    if (ours && named && named->id == ours->id) platform::remove_file(path_);
  }
  if (!folder_.empty()) platform::remove_folder(folder_);
  path_.clear();
  folder_.clear();
}

}  // namespace velmora::updates
