#pragma once
// ByteSink: where an encoder writes a file: into a byte vector, or only counting the bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::engine {

class ByteSink {
 public:
  // Appends to *out; with nullptr only counts.
  explicit ByteSink(std::vector<std::uint8_t>* out) : out_(out) {}

  void write(const void* data, std::size_t n) {
    count_ += n;
    if (out_) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      out_->insert(out_->end(), p, p + n);
    }
  }
  // A whole buffer: taken over without a copy when nothing was written before.
  void write(std::vector<std::uint8_t>&& bytes) {
    count_ += bytes.size();
    if (!out_) return;
    if (out_->empty()) {
      *out_ = std::move(bytes);
    } else {
      out_->insert(out_->end(), bytes.begin(), bytes.end());
    }
  }
  // Room for n more bytes, where they are kept.
  void reserve(std::size_t n) {
    if (out_) out_->reserve(out_->size() + n);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<std::uint8_t>* out_;
  std::uint64_t count_ = 0;
};

}  // namespace velmora::engine
