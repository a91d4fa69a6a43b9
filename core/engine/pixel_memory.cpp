/*
 * Hands out pixel blocks and takes them back; size decides the route both ways. Small blocks go
 * through malloc and free, large ones through the thread's active cache where it can serve or keep
 * them. The cache is reached through a thread-local pointer, so its list and byte count are
 * changed without a lock.
 */
#include "core/engine/pixel_memory.h"

#include <cstdlib>
#include <new>

#include "core/platform/huge_pages.h"

namespace velmora::engine {
namespace {

thread_local ScopedPixelCache* tls_cache = nullptr;

std::size_t round_to_large_block(std::size_t size) {
  // Rounds up by masking, which needs a power of two: 3 MiB + 1 becomes 4 MiB, 4 MiB stays.
  return (size + kLargePixelBlock - 1) & ~(kLargePixelBlock - 1);
}

void release(PixelBlock block) {
  std::free(block.data);
}

}  // namespace

PixelBlock allocate_pixel_memory(std::size_t size) {
  if (size < kLargePixelBlock) {
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return PixelBlock{static_cast<std::uint8_t*>(p), size};
  }
  const std::size_t rounded = round_to_large_block(size);
  if (ScopedPixelCache* cache = tls_cache) {
    // The smallest kept block that fits and is not more than twice too large.
    std::size_t best = cache->count_;
    for (std::size_t i = 0; i < cache->count_; ++i) {
      const std::size_t c = cache->blocks_[i].capacity;
      // best == count_ means none found yet. A 2 MiB request accepts a kept 4 MiB block but not an
      // 8 MiB one, whose half is still larger.
      if (c >= rounded && c / 2 <= rounded && (best == cache->count_ || c < cache->blocks_[best].capacity)) {
        best = i;
      }
    }
    if (best < cache->count_) {
      const PixelBlock block = cache->blocks_[best];
      // Closes the gap in order, because eviction takes index 0 as the oldest.
      for (std::size_t i = best + 1; i < cache->count_; ++i) cache->blocks_[i - 1] = cache->blocks_[i];
      --cache->count_;
      cache->held_ -= block.capacity;
      return block;
    }
  }
  void* p = std::aligned_alloc(kLargePixelBlock, rounded);
  if (!p) throw std::bad_alloc();
  platform::advise_huge_pages(p, rounded);
  return PixelBlock{static_cast<std::uint8_t*>(p), rounded};
}

void free_pixel_memory(PixelBlock block) {
  if (!block.data) return;
  ScopedPixelCache* cache = tls_cache;
  if (!cache || block.capacity < kLargePixelBlock || block.capacity > cache->max_bytes_) {
    release(block);
    return;
  }
  // Ends at the latest with an empty cache, since a block above max_bytes_ was turned away before.
  while (cache->count_ > 0 && (cache->count_ == ScopedPixelCache::kMaxBlocks ||
                               cache->held_ + block.capacity > cache->max_bytes_)) {
    const PixelBlock oldest = cache->blocks_[0];
    for (std::size_t i = 1; i < cache->count_; ++i) cache->blocks_[i - 1] = cache->blocks_[i];
    --cache->count_;
    cache->held_ -= oldest.capacity;
    release(oldest);
  }
  cache->blocks_[cache->count_++] = block;
  cache->held_ += block.capacity;
}

ScopedPixelCache::ScopedPixelCache(std::size_t max_bytes) : max_bytes_(max_bytes) {
  if (tls_cache) return;
  active_ = true;
  tls_cache = this;
}

ScopedPixelCache::~ScopedPixelCache() {
  // A cache that found another one active must leave the pointer to that one alone.
  if (!active_) return;
  tls_cache = nullptr;
  for (std::size_t i = 0; i < count_; ++i) release(blocks_[i]);
}

}  // namespace velmora::engine
