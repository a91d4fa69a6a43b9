/*
 * Serves reads at a movable position from either a file or a span of memory, and fd_ decides
 * which. Small file reads go through a buffer that mirrors one stretch of the file, while large
 * ones go straight to the caller's memory. Seeking only sets position_, and each read works out
 * from it whether the buffer helps. read_exact and read_all are built on read.
 */
#include "core/engine/codecs/byte_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/status_macros.h"
#include "core/engine/messages.h"
#include "core/platform/file_io.h"
#include "core/platform/file_open.h"
#include "core/platform/os_error.h"

namespace velmora::engine {

namespace {
// Requests with at least this many bytes left to fetch bypass the buffer.
constexpr std::size_t kBufferSize = 8192;
}  // namespace

// Only regular files are read as images (see open_regular_file).
std::expected<ByteSource, std::string> ByteSource::open_file(const std::string& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) return std::unexpected(platform::os_error_text(opened.error()));
  ByteSource source;
  source.fd_ = std::move(opened->fd);
  source.size_ = opened->status.size;
  source.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  return source;
}

ByteSource ByteSource::from_bytes(std::vector<std::uint8_t> bytes) {
  ByteSource source;
  source.owned_ = std::move(bytes);
  // Taken after the move, so the span refers to this object's own vector.
  source.memory_ = source.owned_;
  source.size_ = source.owned_.size();
  return source;
}

ByteSource ByteSource::from_span(std::span<const std::uint8_t> bytes) {
  ByteSource source;
  source.memory_ = bytes;
  source.size_ = bytes.size();
  return source;
}

ByteSource::ByteSource(ByteSource&& other) noexcept {
  *this = std::move(other);
}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this == &other) return *this;
  fd_ = std::move(other.fd_);
  // Must be worked out before owned_ is moved, while the two pointers can still be compared. A
  // source made by from_span keeps its outside span.
  const bool owns = !other.owned_.empty() && other.memory_.data() == other.owned_.data();
  owned_ = std::move(other.owned_);
  memory_ = owns ? std::span<const std::uint8_t>(owned_) : other.memory_;
  buffer_ = std::move(other.buffer_);
  buffer_start_ = other.buffer_start_;
  buffer_fill_ = other.buffer_fill_;
  position_ = other.position_;
  size_ = other.size_;
  return *this;
}

std::expected<std::size_t, std::string> ByteSource::read(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  if (!fd_) {
    // seek accepts positions past the end; without this test the subtraction below would wrap
    // around.
    if (position_ >= memory_.size()) return 0;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, memory_.size() - position_));
    std::memcpy(out, memory_.data() + position_, take);
    position_ += take;
    return take;
  }
  std::size_t done = 0;
  while (done < n) {
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_fill_) {
      const std::size_t offset = static_cast<std::size_t>(position_ - buffer_start_);
      const std::size_t take = std::min(n - done, buffer_fill_ - offset);
      std::memcpy(out + done, buffer_.get() + offset, take);
      done += take;
      position_ += take;
      continue;
    }
    const std::size_t want = n - done;
    // With an empty buffer, a request for 100 bytes fetches up to 8192 into the buffer and the
    // next pass copies 100. A request for 10000 is read directly into out.
    std::uint8_t* target = want >= kBufferSize ? out + done : buffer_.get();
    const std::size_t capacity = want >= kBufferSize ? want : kBufferSize;
    auto got = platform::read_at(fd_.get(), target, capacity, position_);
    if (!got) return std::unexpected(platform::os_error_text(got.error()));
    if (*got == 0) break;
    if (target == buffer_.get()) {
      // position_ stays put, so the next pass finds it inside the buffer and copies from there.
      buffer_start_ = position_;
      buffer_fill_ = *got;
    } else {
      done += *got;
      position_ += *got;
    }
  }
  return done;
}

std::expected<void, std::string> ByteSource::read_exact(void* dst, std::size_t n) {
  VELMORA_TRY(auto got, read(dst, n));
  if (got != n) return std::unexpected(std::string(kUnexpectedEndOfFile));
  return {};
}

std::expected<void, std::string> ByteSource::seek(std::uint64_t position) {
  // The buffer is kept: going back within its stretch costs no file read.
  position_ = position;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ByteSource::read_all() {
  std::vector<std::uint8_t> bytes;
  VELMORA_RETURN_IF_ERROR(seek(0));
  bytes.resize(static_cast<std::size_t>(size_));
  VELMORA_TRY(auto got, read(bytes.data(), bytes.size()));
  // Drops the unfilled tail when the file turned out shorter than size_.
  bytes.resize(got);
  // A file that grew since it was opened: take the rest too.
  std::uint8_t chunk[4096];
  while (fd_) {
    VELMORA_TRY(auto more, read(chunk, sizeof chunk));
    if (more == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + more);
  }
  return bytes;
}

}  // namespace velmora::engine
