#include "testing/limited_child.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "testing/forked_child.h"

namespace velmora::testing {

namespace {

// A child's room is measured as address space beyond what the parent had mapped; a large block an
// earlier test freed inside the heap would be room the limit never counts. With the threshold
// fixed, glibc maps every large block apart and unmaps it on free, as a fresh process starts.
[[maybe_unused]] const bool large_blocks_mapped_apart = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

// Bytes of address space this process has mapped now.
std::uint64_t mapped_bytes() {
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::expected<std::string, std::string> run_in_limited_child(std::uint64_t headroom, unsigned seconds,
                                                             const std::function<std::string()>& body) {
  auto limit_space = [headroom]() -> std::string {
    const rlimit limit{mapped_bytes() + headroom, mapped_bytes() + headroom};
    return setrlimit(RLIMIT_AS, &limit) == 0 ? "" : "setrlimit failed";
  };
  return run_in_forked_child(seconds, limit_space, body);
}

}  // namespace velmora::testing
