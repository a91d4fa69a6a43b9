#pragma once
// Asking the kernel to back memory with huge pages.

#include <cstddef>

namespace velmora::platform {

// A hint for `size` bytes at `data` (page-aligned): fewer page faults and TLB misses for large
// buffers. Ignored where huge pages are off or unsupported.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace velmora::platform
