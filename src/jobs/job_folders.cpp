#include "src/jobs/job_folders.h"

#include <cerrno>
#include <vector>

#include "core/engine/leftover_temps.h"
#include "core/platform/file_names.h"
#include "core/platform/file_status.h"
#include "core/platform/folder_changes.h"
#include "core/platform/os_error.h"

namespace velmora::jobs {
namespace {

// `folder` and each folder above it, the deepest first, as far as the text names them.
std::vector<std::string> folder_and_parents(const std::string& folder) {
  std::vector<std::string> out;
  std::string current = folder;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (!current.empty() && current != "/" && current != ".") {
    out.push_back(current);
    const auto slash = current.rfind('/');
    if (slash == std::string::npos) break;
    current = current.substr(0, slash == 0 ? 1 : slash);
    while (current.size() > 1 && current.back() == '/') current.pop_back();
  }
  return out;
}

std::string parent_of(const std::string& folder) {
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

}  // namespace

std::expected<void, std::string> JobFolders::create(const std::string& folder) {
  const std::vector<std::string> chain = folder_and_parents(folder);
  std::lock_guard lock(mutex_);
  // From the deepest folder that exists down; the lock makes a folder's making and its note one
  // step, so that a thread that finds it made finds its note too.
  std::size_t missing = 0;
  while (missing < chain.size() && !platform::file_status(chain[missing])) ++missing;
  for (std::size_t i = missing; i-- > 0;) {
    const std::string& made = chain[i];
    if (auto created = platform::make_folder(made, 0777); !created) {
      if (created.error() == EEXIST) continue;
      return std::unexpected(platform::os_error_text(created.error()));
    }
    const std::string parent = parent_of(made);
    made_[made] = {parent, platform::note_folder_change(parent)};
  }
  return {};
}

std::expected<void, std::string> JobFolders::prepare(const std::string& folder) {
  std::vector<std::pair<std::string, std::uint64_t>> changes;
  bool first_use = false;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& each : folder_and_parents(folder)) {
      if (const auto made = made_.find(each); made != made_.end()) changes.push_back(made->second);
    }
    first_use = cleared_.insert(folder).second;
  }
  for (const auto& [parent, change] : changes) {
    if (auto durable = platform::make_change_durable(parent, change); !durable)
      return std::unexpected(platform::os_error_text(durable.error()));
  }
  // A leftover that stays is only a hidden file; the next job tries again.
  if (first_use) (void)engine::remove_leftover_temps(folder.empty() ? "." : folder);
  return {};
}

}  // namespace velmora::jobs
