#pragma once
// ByteSource: a seekable read-only stream over a file (through an 8 KiB buffer) or over bytes in
// memory; the decoders read every input through it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/platform/process_io.h"

namespace velmora::engine {

class ByteSource {
 public:
  static std::expected<ByteSource, std::string> open_file(const std::string& path);
  // Keeps its own copy of the bytes.
  static ByteSource from_bytes(std::vector<std::uint8_t> bytes);
  // Refers to bytes that must outlive the source.
  static ByteSource from_span(std::span<const std::uint8_t> bytes);

  ByteSource(ByteSource&&) noexcept;
  ByteSource& operator=(ByteSource&&) noexcept;
  ~ByteSource() = default;

  // Reads up to n bytes; fewer only at the end of the data.
  std::expected<std::size_t, std::string> read(void* dst, std::size_t n);
  // Reads exactly n bytes or fails ("Unexpected end of file" when the data ends first).
  std::expected<void, std::string> read_exact(void* dst, std::size_t n);
  std::expected<void, std::string> seek(std::uint64_t position);
  std::uint64_t tell() const { return position_; }
  std::uint64_t size() const { return size_; }

  // The whole content from the start (the source is left at its end).
  std::expected<std::vector<std::uint8_t>, std::string> read_all();

 private:
  ByteSource() = default;

  platform::UniqueFd fd_;  // files only
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> memory_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // files only
  std::uint64_t buffer_start_ = 0;          // file offset of buffer_[0]
  std::size_t buffer_fill_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace velmora::engine
