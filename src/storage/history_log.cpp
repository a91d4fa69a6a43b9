#include "src/storage/history_log.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/platform/file_io.h"
#include "core/platform/file_open.h"

namespace velmora::storage {
namespace {

// SQLite's write-ahead log: a 32-byte header, then frames of a 24-byte header and one page.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kMagicLittle = 0x377f0682;  // checksums over little-endian words
constexpr std::uint32_t kMagicBig = 0x377f0683;     // over big-endian words
constexpr std::uint32_t kVersion = 3007000;

std::uint32_t big_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t little_endian(const unsigned char* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

struct Checksum {
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
};

// The log's running checksum over `size` bytes (a multiple of 8), continued from `sum`.
Checksum add(Checksum sum, const unsigned char* bytes, std::size_t size, bool big) {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint32_t x0 = big ? big_endian(bytes + i) : little_endian(bytes + i);
    const std::uint32_t x1 = big ? big_endian(bytes + i + 4) : little_endian(bytes + i + 4);
    sum.s0 += x0 + sum.s1;
    sum.s1 += x1 + sum.s0;
  }
  return sum;
}

bool read_exactly(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    auto n = platform::read_at(fd, buffer + done, size - done, offset + done);
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

HistoryLog read_history_log(const std::string& log_path) {
  // Only a regular file is read: a FIFO or device under the name is no log.
  auto opened = platform::open_regular_file(log_path);
  if (!opened) return {};
  const int fd = opened->fd.get();
  unsigned char header[kHeaderSize];
  if (!read_exactly(fd, header, kHeaderSize, 0)) return {};
  const std::uint32_t magic = big_endian(header);
  if (magic != kMagicLittle && magic != kMagicBig) return {};
  const bool big = magic == kMagicBig;
  if (big_endian(header + 4) != kVersion) return {};
  const std::uint32_t page_size = big_endian(header + 8) == 1 ? 65536 : big_endian(header + 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return {};
  Checksum sum = add({}, header, 24, big);
  if (sum.s0 != big_endian(header + 24) || sum.s1 != big_endian(header + 28)) return {};

  HistoryLog log;
  log.page_size = page_size;
  // What the frames since the last commit hold, taken once the next commit comes.
  std::unordered_map<std::uint32_t, std::uint64_t> pending;
  std::vector<std::array<unsigned char, 100>> pending_headers;
  std::vector<unsigned char> frame(kFrameHeaderSize + page_size);
  int frames = 0;
  for (std::uint64_t at = kHeaderSize; at + frame.size() <= opened->status.size; at += frame.size()) {
    if (!read_exactly(fd, frame.data(), frame.size(), at)) break;
    // A frame of an earlier round of the log (other salts) or a torn one ends what SQLite reads.
    const std::uint32_t page = big_endian(frame.data());
    if (page == 0 || !std::equal(frame.begin() + 8, frame.begin() + 16, header + 16)) break;
    sum = add(sum, frame.data(), 8, big);
    sum = add(sum, frame.data() + kFrameHeaderSize, page_size, big);
    if (sum.s0 != big_endian(frame.data() + 16) || sum.s1 != big_endian(frame.data() + 20)) break;
    ++frames;
    pending[page] = at + kFrameHeaderSize;
    if (page == 1) {
      auto& copy = pending_headers.emplace_back();
      std::copy_n(frame.begin() + kFrameHeaderSize, copy.size(), copy.begin());
    }
    // A commit: the database's size after it.
    if (const std::uint32_t size = big_endian(frame.data() + 4); size != 0) {
      log.pages = frames;
      log.database_pages = size;
      for (const auto& [number, offset] : pending) log.latest[number] = offset;
      log.headers.insert(log.headers.end(), pending_headers.begin(), pending_headers.end());
      pending.clear();
      pending_headers.clear();
    }
  }
  return log;
}

}  // namespace velmora::storage
