// malloc and its kin replaced by glibc's own behind a count of the usable bytes of each block.

#include "bench/window/heap_count.h"

#include <malloc.h>

#include <atomic>

extern "C" {
// glibc's own entry points; the replacements below call these, since calling malloc by name would
// recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<long long> held{0}, peak{0}, at_mark{0};

void count_in(void* block) {
  if (!block) return;
  const long long now = held += static_cast<long long>(malloc_usable_size(block));
  long long seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: with now 500 and seen 300, another thread's 600 ends the loop.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void count_out(void* block) {
  if (block) held -= static_cast<long long>(malloc_usable_size(block));
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  count_in(block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  count_in(block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  // Read before the call, which may free the old block.
  const std::size_t before = block ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // Size 0 frees the block and returns null in glibc, so its bytes leave too. Subtracting before
  // count_in keeps old and new from both entering the peak: held 1000, 24 grown to 40, gives 976,
  // then 1016.
  if (moved || size == 0) held -= static_cast<long long>(before);  // else the old block stays
  count_in(moved);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_in(block);
  return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  // Already counted by memalign above; counting here would double it.
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* block = memalign(alignment, size);
  if (!block) return 12;  // ENOMEM
  *out = block;
  return 0;
}

void free(void* block) {
  // The usable size can be read only while the block is live.
  count_out(block);
  __libc_free(block);
}

}  // extern "C"

namespace velmora::bench {

void mark_heap_peak() {
  at_mark = held.load();
  peak = at_mark.load();
}

std::size_t heap_peak_since_mark() {
  // Not negative: the peak starts at the mark and count_in only raises it.
  return static_cast<std::size_t>(peak.load() - at_mark.load());
}

}  // namespace velmora::bench
