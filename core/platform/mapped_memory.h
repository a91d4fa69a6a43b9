#pragma once
// mapped_memory_resource: memory mapped from the system page by page, apart from malloc's heaps,
// for allocations that live much longer than the short-lived buffers beside them.

#include <memory_resource>

namespace velmora::platform {

// Each allocation its own anonymous mapping (rounded up to whole pages), unmapped when
// deallocated; meant as the upstream of a pool that asks for large chunks. Throws std::bad_alloc.
// Safe to use from any thread; one instance serves the whole process.
std::pmr::memory_resource* mapped_memory_resource();

}  // namespace velmora::platform
