#include "testing/limited_child.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "testing/forked_child.h"

namespace velmora::testing {

namespace {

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
