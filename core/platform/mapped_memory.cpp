/*
 * Serves each allocation with its own anonymous mmap and gives it back with munmap, without going
 * through malloc. The resource holds no state of its own, so concurrent calls need no lock.
 */
#include "core/platform/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace velmora::platform {
namespace {

// Rounds up to a multiple of the page size: with 4096-byte pages, 1 gives 4096 and 4097 gives
// 8192.
std::size_t whole_pages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

class MappedMemory final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // A mapping is page-aligned, which no pool asks to exceed.
    if (alignment > whole_pages(1)) throw std::bad_alloc();
    void* p = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  // `bytes` must be the size that was allocated, so that rounding it again covers the whole
  // mapping.
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override { ::munmap(p, whole_pages(bytes)); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* mapped_memory_resource() {
  static MappedMemory* resource = new MappedMemory;  // used until exit, never destroyed
  return resource;
}

}  // namespace velmora::platform
