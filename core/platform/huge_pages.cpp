/*
 * Passes the range to madvise and ignores failure, as the hint is optional.
 */
#include "core/platform/huge_pages.h"

#include <sys/mman.h>

namespace velmora::platform {

void advise_huge_pages(void* data, std::size_t size) {
  ::madvise(data, size, MADV_HUGEPAGE);
}

}  // namespace velmora::platform
