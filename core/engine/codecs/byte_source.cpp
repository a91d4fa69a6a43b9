#include "core/engine/codecs/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/status_macros.h"
#include "core/platform/os_error.h"

namespace velmora::engine {

namespace {
constexpr std::size_t kBufferSize = 8192;

// A directory keeps its own text; any other non-regular file reads as one without permission.
std::expected<void, std::string> refuse_non_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(platform::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EACCES));
}

}  // namespace

// Only regular files are read as images: a FIFO, socket or device could block the reader for
// ever or change state when opened. The status is checked before the open (a device is never
// opened) and again on the descriptor (the name may have been replaced meanwhile); the open
// itself cannot block.
std::expected<ByteSource, std::string> ByteSource::open_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
  VELMORA_RETURN_IF_ERROR(refuse_non_regular(st));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(platform::os_error_text(code));
  }
  if (auto refused = refuse_non_regular(st); !refused) {
    ::close(fd);
    return std::unexpected(std::move(refused.error()));
  }
  ByteSource source;
  source.fd_ = fd;
  source.size_ = static_cast<std::uint64_t>(st.st_size);
  source.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  return source;
}

ByteSource ByteSource::from_bytes(std::vector<std::uint8_t> bytes) {
  ByteSource source;
  source.owned_ = std::move(bytes);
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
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

ByteSource::~ByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> ByteSource::read(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  if (fd_ < 0) {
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
    std::uint8_t* target = want >= kBufferSize ? out + done : buffer_.get();
    const std::size_t capacity = want >= kBufferSize ? want : kBufferSize;
    ssize_t got;
    do {
      got = ::pread(fd_, target, capacity, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(platform::os_error_text(errno));
    if (got == 0) break;
    if (target == buffer_.get()) {
      buffer_start_ = position_;
      buffer_fill_ = static_cast<std::size_t>(got);
    } else {
      done += static_cast<std::size_t>(got);
      position_ += static_cast<std::uint64_t>(got);
    }
  }
  return done;
}

std::expected<void, std::string> ByteSource::read_exact(void* dst, std::size_t n) {
  VELMORA_TRY(auto got, read(dst, n));
  if (got != n) return std::unexpected("Unexpected end of file");
  return {};
}

std::expected<void, std::string> ByteSource::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ByteSource::read_all() {
  std::vector<std::uint8_t> bytes;
  VELMORA_RETURN_IF_ERROR(seek(0));
  bytes.resize(static_cast<std::size_t>(size_));
  VELMORA_TRY(auto got, read(bytes.data(), bytes.size()));
  bytes.resize(got);
  // A file that grew since it was opened: take the rest too.
  std::uint8_t chunk[4096];
  while (fd_ >= 0) {
    VELMORA_TRY(auto more, read(chunk, sizeof chunk));
    if (more == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + more);
  }
  return bytes;
}

}  // namespace velmora::engine
