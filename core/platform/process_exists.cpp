#include "core/platform/process_exists.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora::platform {
namespace {

// Whether the system shows `pid` as ended but not yet collected by its parent (a zombie), which
// holds its number and answers signals but runs no more. A parent that is slow to collect (or an
// init that never does, in a container) would otherwise keep it "alive" for as long.
bool ended_uncollected(ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return false;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything; the state is the first field after the last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  const auto state = stat.find_first_not_of(' ', name_end + 1);
  return state != std::string::npos && (stat[state] == 'Z' || stat[state] == 'X');
}

}  // namespace

bool process_exists(ProcessId pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return !ended_uncollected(pid);
}

}  // namespace velmora::platform
