#pragma once
// The pipeline ids a search knows, each with whether its text matches: one probe a lookup, in
// slots small enough to stay in the cache, since a search looks up every pipeline of every block
// it passes. Pipeline ids are of 32 bits.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::storage {

class PipelineSet {
 public:
  enum class Found : uint8_t { kUnknown, kOther, kMatching };

  // Room for `count` ids.
  explicit PipelineSet(size_t count);
  // An id of more than 32 bits is not kept: no block can refer to it.
  void add(int64_t id, bool matching);
  Found find(int64_t id) const {
    if (static_cast<uint64_t>(id) > UINT32_MAX) return Found::kUnknown;
    const auto key = static_cast<uint32_t>(id);
    for (size_t at = slot(key);; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.found == Found::kUnknown || s.id == key) return s.found;
    }
  }

 private:
  struct Slot {
    uint32_t id = 0;
    Found found = Found::kUnknown;
  };
  // Ids are hashes mostly, but not always: mixed again so that neighbours spread.
  size_t slot(uint32_t id) const { return static_cast<size_t>((id * 0x9e3779b1u) >> shift_) & mask_; }
  std::vector<Slot> slots_;
  size_t mask_;
  int shift_;
};

}  // namespace velmora::storage
