/*
 * An open-addressing table, filled by add and probed by find, which both walk from an id's slot to
 * its entry or the first empty slot.
 */
#include "src/storage/pipeline_set.h"

#include <bit>

namespace velmora::storage {

// At most half full, so that a probe ends soon.
PipelineSet::PipelineSet(size_t count)
    : slots_(std::bit_ceil(2 * count + 2)),
      mask_(slots_.size() - 1),
      shift_(32 - std::countr_zero(slots_.size())) {}

void PipelineSet::add(int64_t id, bool matching) {
  if (static_cast<uint64_t>(id) > UINT32_MAX) return;
  const auto key = static_cast<uint32_t>(id);
  for (size_t at = slot(key);; at = (at + 1) & mask_) {
    Slot& s = slots_[at];
    // Adding an id again overwrites its earlier result.
    if (s.found == Found::kUnknown || s.id == key) {
      s = {key, matching ? Found::kMatching : Found::kOther};
      return;
    }
  }
}

}  // namespace velmora::storage
