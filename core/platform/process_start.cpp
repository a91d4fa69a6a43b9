/*
 * Reads from /proc when a process began and which program it runs. Both start functions take the
 * tick count from the stat fields: one joins it to the boot's id as text to compare, the other
 * adds it to the boot's clock time. A missing or malformed value gives nothing rather than a
 * partial answer.
 */
#include "core/platform/process_start.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/platform/process_stat.h"

namespace velmora::platform {

std::optional<std::string> process_start_mark(ProcessId pid) {
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  const auto fields = process_stat_fields(pid);
  // At least 20 fields make index 19 valid below.
  if (boot.empty() || !fields || fields->size() < 20) return std::nullopt;
  const std::string& start = (*fields)[19];
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return boot + " " + start;
}

std::optional<std::int64_t> process_start_unix_ms(ProcessId pid) {
  const auto fields = process_stat_fields(pid);
  if (!fields || fields->size() < 20) return std::nullopt;
  std::int64_t boot = -1;
  std::ifstream stat("/proc/stat");
  for (std::string line; boot < 0 && std::getline(stat, line);) {
    std::istringstream words(line);
    std::string key;
    if (words >> key && key == "btime") words >> boot;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::string& start = (*fields)[19];
  std::uint64_t after_boot = 0;
  const auto [end, failed] = std::from_chars(start.data(), start.data() + start.size(), after_boot);
  if (boot < 0 || ticks <= 0 || start.empty() || failed != std::errc() || end != start.data() + start.size())
    return std::nullopt;
  // With a boot at 1000 s, 250 ticks and 100 ticks a second: 1000000 + 2500 = 1002500. Multiplying
  // first keeps the fraction of a second.
  return boot * 1000 + static_cast<std::int64_t>(after_boot * 1000 / static_cast<std::uint64_t>(ticks));
}

std::optional<std::string> process_program(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  std::string target(4096, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a result that fills the buffer is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kReplaced = " (deleted)";
  if (target.ends_with(kReplaced)) target.resize(target.size() - kReplaced.size());
  return target;
}

}  // namespace velmora::platform
