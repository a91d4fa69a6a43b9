#include "core/platform/heap.h"

#include <malloc.h>

namespace velmora::platform {

void cap_heap_arenas(int arenas) {
  ::mallopt(M_ARENA_MAX, arenas);
}

void return_free_heap() {
  ::malloc_trim(0);
}

}  // namespace velmora::platform
