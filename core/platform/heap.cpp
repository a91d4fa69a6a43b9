/*
 * Sets glibc malloc's process-wide options; fixing the mapping threshold also switches off its
 * automatic adjustment.
 */
#include "core/platform/heap.h"

#include <malloc.h>

namespace velmora::platform {

void cap_heap_arenas(int arenas) {
  ::mallopt(M_ARENA_MAX, arenas);
}

void map_large_blocks(std::size_t bytes) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void return_free_heap() {
  ::malloc_trim(0);
}

}  // namespace velmora::platform
