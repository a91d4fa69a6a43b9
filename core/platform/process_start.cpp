#include "core/platform/process_start.h"

#include <fstream>

#include "core/platform/process_stat.h"

namespace velmora::platform {

std::optional<std::string> process_start_mark(ProcessId pid) {
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  const auto fields = process_stat_fields(pid);
  if (boot.empty() || !fields || fields->size() < 20) return std::nullopt;
  const std::string& start = (*fields)[19];
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return boot + " " + start;
}

}  // namespace velmora::platform
