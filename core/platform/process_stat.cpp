#include "core/platform/process_stat.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::platform {

std::optional<std::vector<std::string>> process_stat_fields(ProcessId pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream line(stat.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; line >> field;) fields.push_back(std::move(field));
  return fields;
}

}  // namespace velmora::platform
