#pragma once
// Room on the history's disk for ending a job once that disk is full: a reserve taken before the
// job, in a file without a name beside the database (it goes with the process), and given back
// together with the write-ahead log's room when the job's end cannot be written otherwise.

#include <cstdint>
#include <expected>
#include <string>

#include "core/platform/process_io.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// What ending a job needs on a full disk, with room to spare, and the least worth holding.
inline constexpr std::uint64_t kJobEndReserveBytes = 256 * 1024;
inline constexpr std::uint64_t kSmallestReserveBytes = 16 * 1024;

class SpaceReserve {
 public:
  // `bytes` taken on the disk of `folder`, at most half of its free room; nothing held where not
  // even kSmallestReserveBytes can be had, or the file system has no unnamed files: the job
  // then runs without a reserve.
  static SpaceReserve take(const std::string& folder, std::uint64_t bytes);

  // Gives the room back; true when there was any.
  bool release();

 private:
  platform::UniqueFd file_;
};

// Moves the write-ahead log into the database and empties it, so that its room on the disk is
// free again; the storage's error text when the database cannot take it.
std::expected<void, std::string> give_back_log_space(Storage& storage);

}  // namespace velmora::storage
