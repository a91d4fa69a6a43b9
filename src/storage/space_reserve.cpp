/*
 * Holds disk blocks in an unnamed file until release closes it, and frees log space by a
 * truncating checkpoint.
 */
#include "src/storage/space_reserve.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>

namespace velmora::storage {

SpaceReserve SpaceReserve::take(const std::string& folder, std::uint64_t bytes) {
  SpaceReserve reserve;
  // Never more than half of what is free, so that the job keeps room of its own.
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return reserve;
  // With 100 KiB free, a request for 256 KiB shrinks to 50 KiB; with 20 KiB free it becomes 10
  // KiB, below the minimum, and nothing is held.
  bytes = std::min<std::uint64_t>(bytes, std::uint64_t{disk.f_bavail} * disk.f_frsize / 2);
  if (bytes < kSmallestReserveBytes) return reserve;
  platform::UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return reserve;
  if (::posix_fallocate(file.get(), 0, static_cast<off_t>(bytes)) != 0) return reserve;
  reserve.file_ = std::move(file);
  return reserve;
}

bool SpaceReserve::release() {
  if (!file_) return false;
  // Closing the only descriptor of a file without a name frees its blocks.
  file_.reset();
  return true;
}

std::expected<void, std::string> give_back_log_space(Storage& storage) {
  return with_writer(storage, [](Connection& db) { return db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

}  // namespace velmora::storage
