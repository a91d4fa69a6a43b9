#pragma once
// Where pixel memory comes from: large blocks are 2 MiB-aligned and asked to be backed by huge
// pages; on a thread that holds a ScopedPixelCache they are reused from the blocks that thread
// freed before instead of being mapped, faulted in and zeroed by the kernel anew for every image.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::engine {

// Blocks of at least this size are aligned to it, asked for huge pages and cached.
inline constexpr std::size_t kLargePixelBlock = std::size_t{1} << 21;

// One block of pixel memory; capacity is at least the size asked for.
struct PixelBlock {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
};

// Memory that is not zero-filled (a reused block holds an earlier image's bytes). Throws
// std::bad_alloc.
PixelBlock allocate_pixel_memory(std::size_t size);

// Gives the block back: to this thread's cache when it holds one and the block is large, else to
// the system. An empty block is ignored.
void free_pixel_memory(PixelBlock block);

// While alive, large blocks freed on this thread are kept, up to max_bytes in all (the oldest go
// back to the system first), and handed out again to this thread's later allocations that need
// at least half of a block (at most 16 blocks are kept). A batch of images of one size then runs on the same
// memory. The destructor gives every kept block back. A second cache on the same thread changes nothing while
// the first is alive. Must be destroyed on the thread that created it.
class ScopedPixelCache {
 public:
  explicit ScopedPixelCache(std::size_t max_bytes);
  ~ScopedPixelCache();
  ScopedPixelCache(const ScopedPixelCache&) = delete;
  ScopedPixelCache& operator=(const ScopedPixelCache&) = delete;

  // Bytes of the blocks kept now.
  std::size_t held_bytes() const { return held_; }

 private:
  friend PixelBlock allocate_pixel_memory(std::size_t size);
  friend void free_pixel_memory(PixelBlock block);

  static constexpr std::size_t kMaxBlocks = 16;

  bool active_ = false;
  std::size_t max_bytes_;
  std::size_t held_ = 0;
  std::size_t count_ = 0;
  std::array<PixelBlock, kMaxBlocks> blocks_{};  // oldest first; fixed, so freeing never allocates
};

}  // namespace velmora::engine
