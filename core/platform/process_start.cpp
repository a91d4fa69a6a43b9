#include "core/platform/process_start.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::platform {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> process_start_mark(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  auto boot = read_text("/proc/sys/kernel/random/boot_id");
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !stat) return std::nullopt;
  while (!boot->empty() && (boot->back() == '\n' || boot->back() == ' ')) boot->pop_back();
  // The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
  const auto name_end = stat->rfind(')');
  if (boot->empty() || name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  // The start time is the 22nd field; the state, the 3rd, is the first after the name.
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return *boot + " " + field;
}

}  // namespace velmora::platform
